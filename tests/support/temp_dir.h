#pragma once

#include <filesystem>
#include <string_view>

namespace tarvex::test {

// A folder made with mkdtemp and removed with everything in it on
// destruction. The harnesses put their per-instance files here so that a
// failing constructor still cleans up. Create and destroy on one thread.
class TempDir {
  public:
    // `parent` must exist; `prefix` starts the folder's name.
    TempDir(const std::filesystem::path& parent, std::string_view prefix);
    ~TempDir();

    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace tarvex::test
