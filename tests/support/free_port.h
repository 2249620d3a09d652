#pragma once

namespace tarvex::test {

// A TCP port on 127.0.0.1 that nothing listens on at the moment of the call
// (the system's pick for a bind to port 0). Throws std::runtime_error.
int free_loopback_port();

}  // namespace tarvex::test
