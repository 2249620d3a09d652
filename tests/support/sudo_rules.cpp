#include "support/sudo_rules.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <stdexcept>

namespace tarvex::test {

SudoRules::SudoRules(const std::string& rules) {
    static std::atomic<int> counter{0};
    // No dot in the name: sudo skips files of sudoers.d whose names hold one.
    path_ = "/etc/sudoers.d/tarvex-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    {
        std::ofstream out(path_);
        out << rules;
        if (!out.flush())
            throw std::runtime_error("Cannot write " + path_);
    }
    ::chmod(path_.c_str(), 0440);
}

SudoRules::~SudoRules() {
    ::unlink(path_.c_str());
}

bool SudoRules::available() {
    return ::access("/usr/bin/sudo", X_OK) == 0;
}

}  // namespace tarvex::test
