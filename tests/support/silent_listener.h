#pragma once

#include <string>

#include "support/unique_fd.h"

namespace tarvex::test {

// A port on 127.0.0.1 that completes TCP connections and then never sends a
// byte, for connect and banner time-out tests. Nothing calls accept(): the
// kernel finishes each handshake into the backlog, which is all a client sees.
// Construct and destroy on one thread; port() from any.
class SilentListener {
  public:
    SilentListener();

    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    const std::string& host() const { return host_; }
    int port() const { return port_; }

  private:
    std::string host_ = "127.0.0.1";
    UniqueFd socket_;
    int port_ = 0;
};

}  // namespace tarvex::test
