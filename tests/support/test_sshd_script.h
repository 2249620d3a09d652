#pragma once

#include <map>
#include <string>
#include <vector>

namespace tarvex::test {

// Runs tests/support/test_sshd with `args` and returns the "name=value" lines
// it printed. Throws std::runtime_error with the script's output when it
// fails. Blocks until the script ends; safe from any thread.
std::map<std::string, std::string> run_test_sshd(const std::vector<std::string>& args);

// The value of `name` in `values`, or std::runtime_error naming what is missing.
const std::string& required_value(const std::map<std::string, std::string>& values, const std::string& name);

}  // namespace tarvex::test
