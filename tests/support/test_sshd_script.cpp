#include "support/test_sshd_script.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "support/unique_fd.h"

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
    // Built before fork: the child of a threaded process may only make
    // async-signal-safe calls, so no allocation there.
    std::vector<char*> c_argv;
    for (auto& arg : argv) {
        c_argv.push_back(arg.data());
    }
    c_argv.push_back(nullptr);

    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    UniqueFd null_in(open("/dev/null", O_RDONLY | O_CLOEXEC));

    pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        // stderr joins stdout so that a failure's message reaches the exception.
        dup2(null_in.get(), STDIN_FILENO);
        dup2(write_end.get(), STDOUT_FILENO);
        dup2(write_end.get(), STDERR_FILENO);
        execv(c_argv[0], c_argv.data());
        _exit(127);
    }
    write_end.reset();

    std::string output;
    char buf[4096];
    for (;;) {
        ssize_t n = read(read_end.get(), buf, sizeof buf);
        if (n > 0) {
            output.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("test_sshd" + join(args) + " failed (status " + std::to_string(status) +
                                 "):\n" + output);
    }

    std::map<std::string, std::string> values;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos && eq > 0) {
            values[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return values;
}

const std::string& required_value(const std::map<std::string, std::string>& values, const std::string& name) {
    auto it = values.find(name);
    if (it == values.end()) {
        throw std::runtime_error("test_sshd did not print " + name);
    }
    return it->second;
}

}  // namespace tarvex::test
