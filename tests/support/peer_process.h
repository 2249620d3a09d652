#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarvex::test {

// A small peer program (an SMTP server, a web host's stand-in) run as a
// child on a free loopback port: every "{port}" in `argv` becomes that port.
// Ready once the port accepts; SIGTERM and a wait on destruction. Create and
// destroy on one thread.
class PeerProcess {
  public:
    explicit PeerProcess(std::vector<std::string> argv);
    ~PeerProcess();

    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace tarvex::test
