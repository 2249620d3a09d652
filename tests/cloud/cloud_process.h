#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "peer_process.h"
#include "support/temp_dir.h"

namespace tarvex::test {

// The built tarvex-cloud run as a child process on a free loopback port with
// its own data folder; SIGTERM and a wait on destruction. Create and destroy
// on one thread.
class CloudProcess {
  public:
    // `host_keys`: a JSON object written as <data>/tbhs.json; `providers`,
    // when not empty, as <data>/oauth.json.
    CloudProcess(const std::string& database, const std::vector<std::string>& extra_args,
                 const std::string& host_keys = "{}", const std::string& providers = "");

    CloudProcess(const CloudProcess&) = delete;
    CloudProcess& operator=(const CloudProcess&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(process_.port()); }
    const std::filesystem::path& data_dir() const { return data_; }

  private:
    std::unique_ptr<TempDir> dir_;
    std::filesystem::path data_;
    PeerProcess process_;
};

}  // namespace tarvex::test
