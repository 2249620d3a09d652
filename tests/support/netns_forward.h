#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "support/unique_fd.h"

namespace tarvex::test {

// Carries TCP connections between the loopback of this process's network
// namespace and the loopback of another one, such as a container's that has
// no other interface: each connection accepted on one side is connected to a
// port on the other side's 127.0.0.1, and the bytes are copied both ways
// until both ends have closed. Needs root (setns).
//
// Threads: construct and destroy on one thread. A listener thread accepts;
// each connection has a thread of its own; the destructor stops and joins
// them all. A socket for the other namespace is made by switching only the
// calling thread into it for the socket() call (a socket keeps the
// namespace it was made in).
class NetnsForward {
  public:
    enum class Listen {
        here,   // on this namespace's loopback, connecting into `netns`
        there,  // on `netns`'s loopback, connecting out to this namespace
    };

    // `netns` is a namespace file such as /proc/<pid>/ns/net. Listens on
    // 127.0.0.1:`listen_port` (0: a free port) on the `listen` side and
    // connects to 127.0.0.1:`target_port` on the other. Throws
    // std::runtime_error.
    NetnsForward(const std::filesystem::path& netns, Listen listen, int listen_port, int target_port);
    ~NetnsForward();
    NetnsForward(const NetnsForward&) = delete;
    NetnsForward& operator=(const NetnsForward&) = delete;

    int port() const { return port_; }

  private:
    struct Relay {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    UniqueFd socket_in(bool there) const;
    void accept_loop();
    void relay(UniqueFd a, UniqueFd b) const;

    UniqueFd here_ns_;
    UniqueFd there_ns_;
    bool listen_there_;
    int target_port_;
    int port_ = 0;
    UniqueFd listener_;
    UniqueFd stop_;  // an eventfd, readable once the forward stops
    std::thread accepting_;
    std::vector<Relay> relays_;  // only the accepting thread changes it while it runs
};

}  // namespace tarvex::test
