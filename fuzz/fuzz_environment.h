#pragma once

#include <string>

namespace tarvex::fuzz {

// What every fuzz target runs in: HOME is a fresh temporary folder (data
// folder, log file, known hosts), the log file is open, and the cloud
// service's address is a closed loopback port, so that nothing a target does
// reaches the user's files or the network. Set up once, on first use, on the
// fuzzer's one thread; the folder is removed at exit.
class FuzzEnvironment {
  public:
    static const FuzzEnvironment& get();

    const std::string& home() const { return home_; }

    FuzzEnvironment(const FuzzEnvironment&) = delete;
    FuzzEnvironment& operator=(const FuzzEnvironment&) = delete;
    ~FuzzEnvironment();

  private:
    FuzzEnvironment();

    std::string home_;
};

}  // namespace tarvex::fuzz
