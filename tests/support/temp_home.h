#pragma once

#include <string>

namespace tarvex::test {

// A temporary folder that stands in as HOME for the life of the object, so the
// data folder, known_hosts, default keys and the log file are the test's own.
// Construct and destroy it on the test's main thread.
class TempHome {
  public:
    TempHome();
    ~TempHome();

    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::string& path() const { return path_; }

  private:
    std::string path_;
    std::string old_home_;
    bool had_home_ = false;
};

}  // namespace tarvex::test
