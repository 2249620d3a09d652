#pragma once

#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tarvex::test {

// A small peer program (an SMTP server, a web host's stand-in) run as a
// child on a free loopback port: every "{port}" in `argv` becomes that port.
// Ready once the port accepts (a peer that exits at start, as when another
// test took its port first, is tried again on another port, five times at
// most); SIGTERM and a wait on destruction. Create and destroy on one thread.
class PeerProcess {
  public:
    explicit PeerProcess(const std::vector<std::string>& argv);
    ~PeerProcess();

    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }

  private:
    struct ExitedAtStart : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    void start(std::vector<std::string> argv);

    pid_t pid_ = -1;
    int port_ = 0;
};

// tests/support/hostile_http_peer.py in `mode` (with its argument, if any).
PeerProcess hostile_http_peer(const std::string& mode, const std::string& arg = "");

}  // namespace tarvex::test
