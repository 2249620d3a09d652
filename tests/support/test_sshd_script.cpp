/*
 * Runs the bash script to its end and parses its output into a map, from which required_value()
 * takes single entries and throws for a missing one.
 */
#include "support/test_sshd_script.h"

#include <sstream>
#include <stdexcept>

#include "support/program_run.h"

namespace tarvex::test {

namespace {

std::string join(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& arg : args) {
        text += ' ';
        text += arg;
    }
    return text;
}

}  // namespace

std::map<std::string, std::string> run_test_sshd(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/bin/bash", std::string(TARVEX_TEST_SUPPORT_DIR) + "/test_sshd"};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProgramRun run = run_program(argv);
    const std::string& output = run.output;
    if (run.status != 0) {
        throw std::runtime_error("test_sshd" + join(args) + " failed (status " + std::to_string(run.status) +
                                 "):\n" + output);
    }

    std::map<std::string, std::string> values;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // The split is at the first '=', so "a=b=c" gives "a" the value "b=c". A line with no '='
        // or with nothing before it is skipped, and a repeated name keeps its last value.
        auto eq = line.find('=');
        if (eq != std::string::npos && eq > 0) {
            values[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return values;
}

// The reference points into `values`, so it is valid only while that map lives.
const std::string& required_value(const std::map<std::string, std::string>& values, const std::string& name) {
    auto it = values.find(name);
    if (it == values.end()) {
        throw std::runtime_error("test_sshd did not print " + name);
    }
    return it->second;
}

}  // namespace tarvex::test
