#pragma once

#include <string>

namespace tarvex::test {

// sudo rules for the test login, written to a file of their own in
// /etc/sudoers.d (the tests run as root) and removed with the object. The
// file name holds the process id and a counter, so that test processes
// running at once never share one. Construct and destroy it on one thread.
class SudoRules {
  public:
    // `rules`: sudoers lines, each ending in a line feed. Throws
    // std::runtime_error when the file cannot be written.
    explicit SudoRules(const std::string& rules);
    ~SudoRules();

    SudoRules(const SudoRules&) = delete;
    SudoRules& operator=(const SudoRules&) = delete;

    // True when Debian's sudo is installed (scripts/install-test-deps).
    static bool available();

  private:
    std::string path_;
};

}  // namespace tarvex::test
