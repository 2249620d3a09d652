// Any local path text a team's transfer task may carry, resolved in its work
// folder on a web host: the answer lies inside the work folder or the
// operator's transfer folder, never in the rest of the data folder, and has no
// step back up, or the path is refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "apis/transfer_root.h"
#include "consts/consts.h"
#include "fuzz_environment.h"

namespace {

namespace fs = std::filesystem;

bool inside(const fs::path& folder, const fs::path& path) {
    auto p = path.begin();
    for (const auto& part : folder) {
        if (p == path.end() || *p != part)
            return false;
        ++p;
    }
    for (; p != path.end(); ++p) {
        if (*p == ".." || *p == ".")
            return false;
    }
    return true;
}

struct Roots {
    Roots() {
        const std::string home = tarvex::fuzz::FuzzEnvironment::get().home();
        mounted = home + "/mounted";
        fs::create_directories(mounted / "sub");
        ::setenv("TARVEX_TRANSFER_ROOTS", (home + ":" + mounted.string()).c_str(), 1);
        fs::create_directories(fs::path(tarvex::data_dir()) / "teams");
        base = fs::canonical(tarvex::TransferRoot::work_folder("team").base());
        data = fs::canonical(tarvex::data_dir());
        fs::create_directories(base / "dir");
        fs::create_directory_symlink(data, base / "link");
        fs::create_directory_symlink(data, mounted / "link");
    }
    fs::path mounted;
    fs::path base;
    fs::path data;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Roots roots;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string resolved;
    try {
        resolved = tarvex::TransferRoot::work_folder("team").resolve(text);
    } catch (const tarvex::PathRefused&) {
        return 0;
    }
    // A kept trailing "/" only says "into the folder".
    if (resolved.size() > 1 && resolved.ends_with('/'))
        resolved.pop_back();
    if (resolved.size() > 1 && resolved.ends_with('/'))
        std::abort();
    const fs::path path(resolved);
    const bool in_work = inside(roots.base, path);
    if (!in_work &&
        (!inside(fs::path(tarvex::fuzz::FuzzEnvironment::get().home()), path) || inside(roots.data, path)))
        std::abort();
    // No link on the way: the resolved path names the same place once links
    // are followed.
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(path, ec);
    if (!ec && real != path)
        std::abort();
    return 0;
}
