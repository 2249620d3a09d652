/*
 * Sets up a throwaway home for the process: the folder comes first because HOME, the data folder
 * and the log file all build on its path, and the static in get() ties its removal to normal exit.
 */
#include "fuzz_environment.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "consts/consts.h"
#include "tools/log.h"

namespace tarvex::fuzz {

FuzzEnvironment::FuzzEnvironment() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvex-fuzz-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern then holds the real path.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a temporary home");
    home_ = pattern;
    setenv("HOME", home_.c_str(), 1);
    // Port 1 on loopback refuses at once: cloud calls fail fast and offline.
    setenv("TARVEX_HOST", "http://127.0.0.1:1", 1);
    TARVEX_HOST = "http://127.0.0.1:1";
    std::filesystem::create_directories(home_ + "/.tarvex");
    init_log_file(home_ + "/tarvex.log", false);
}

FuzzEnvironment::~FuzzEnvironment() {
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
}

const FuzzEnvironment& FuzzEnvironment::get() {
    static const FuzzEnvironment environment;
    return environment;
}

}  // namespace tarvex::fuzz
