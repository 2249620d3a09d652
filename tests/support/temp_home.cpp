/*
 * Points HOME at a fresh folder in the constructor; the destructor puts the earlier state back,
 * then deletes the folder.
 */
#include "support/temp_home.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace tarvex::test {

TempHome::TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvex-home-XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
    if (const char* h = std::getenv("HOME")) {
        // Recorded apart from old_home_ because an unset HOME and an empty one are restored
        // differently, by unsetenv and by setenv.
        had_home_ = true;
        old_home_ = h;
    }
    setenv("HOME", path_.c_str(), 1);
}

TempHome::~TempHome() {
    if (had_home_) {
        setenv("HOME", old_home_.c_str(), 1);
    } else {
        unsetenv("HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace tarvex::test
