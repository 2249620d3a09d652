#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/peer_process.h"
#include "support/temp_dir.h"

namespace tarvex::test {

// Debian's docker-registry on a free loopback port, storing in a folder of
// its own that goes with it. A Docker engine pushes to it and, started with
// it as its --registry-mirror, pulls public names such as "tarvex/webhost"
// from it; loopback registries need no TLS.
//
// Threads: create and destroy on one thread; address() from any thread;
// set_tag_hidden() on one thread at a time.
class LocalRegistry {
  public:
    // Throws std::runtime_error when the registry does not listen.
    LocalRegistry();

    // "127.0.0.1:<port>", the prefix of names pushed here.
    std::string address() const { return "127.0.0.1:" + std::to_string(process_->port()); }

    // Makes `repository`:`tag` unknown to pulls (a tag this registry lacks)
    // or known again, without touching the layers it names.
    void set_tag_hidden(const std::string& repository, const std::string& tag, bool hidden) const;

  private:
    TempDir dir_;
    std::unique_ptr<PeerProcess> process_;
};

}  // namespace tarvex::test
