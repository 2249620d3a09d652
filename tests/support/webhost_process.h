#pragma once

#include <filesystem>
#include <string>

#include "support/peer_process.h"
#include "support/temp_dir.h"

namespace tarvex::test {

// The built tarvex-webhost on a free loopback port, signing with `key`,
// whose data folder is `data` (the sshd login's `.tarvex`, as a container's
// mounted folder would be): `data` is made and handed to the test login.
// Create and destroy on one thread; throws std::runtime_error when the folder
// cannot be handed over.
class WebhostProcess {
  public:
    WebhostProcess(const std::filesystem::path& data, const std::string& key, const std::string& cloud_url);

    std::string tbh() const { return "http://127.0.0.1:" + std::to_string(process_.port()); }

  private:
    static bool make_link(const std::filesystem::path& data, const std::filesystem::path& home);

    TempDir home_;
    bool link_;
    PeerProcess process_;
};

}  // namespace tarvex::test
