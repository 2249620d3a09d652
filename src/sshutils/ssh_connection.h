#pragma once

#include "sshutils/fair_mutex.h"
#include "sshutils/wakeup.h"

#include <libssh/libssh.h>

#include <chrono>
#include <memory>
#include <thread>

namespace tarvex {

// One authenticated libssh session. libssh sessions are not thread-safe, yet
// the read loop, one-shot commands, the process listing and SFTP all share one
// connection, so every libssh call on the session, its channels or its SFTP
// sessions is made while holding a Lock on it. Nobody waits for the network
// while holding it, apart from short round trips (opening a channel, one SFTP
// request): wait with poll() on fd() outside the lock instead.
//
// Any thread may use it. ssh_disconnect() frees every channel of a session,
// so channels are reached only through SshChannel, which checks disconnected()
// under the lock first.
class SshConnection {
  public:
    // Takes ownership of a connected, authenticated session.
    explicit SshConnection(ssh_session session);
    ~SshConnection();
    SshConnection(const SshConnection&) = delete;
    SshConnection& operator=(const SshConnection&) = delete;

    // Holds the connection's lock for its lifetime.
    class Lock {
      public:
        explicit Lock(SshConnection& conn) : conn_(conn) { conn_.lock(); }
        ~Lock() { conn_.unlock(); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

        ssh_session session() const { return conn_.session_; }
        bool disconnected() const { return conn_.disconnected_; }
        // Not disconnected by us, and libssh has seen no socket error.
        bool alive() const;

      private:
        SshConnection& conn_;
    };

    // After every release of the lock by a thread other than `reader`,
    // `wakeup` is signalled: that thread's libssh call may have moved bytes
    // for the reader's channel into libssh's buffers without the socket
    // staying readable. Pass a null wakeup to stop.
    void set_reader(std::thread::id reader, std::shared_ptr<Wakeup> wakeup);

    // True while the transport is up (not disconnected, no socket error).
    bool is_alive();
    // The socket to poll() for readability, or -1 when the transport is gone.
    int fd();
    // Waits outside the lock, at most `timeout`, for the socket to turn
    // readable (returns at once when the transport is gone).
    void wait_readable(std::chrono::milliseconds timeout);
    // Sends the disconnect message and closes the socket. Idempotent.
    void disconnect();

  private:
    void lock();
    void unlock();

    ssh_session session_;
    FairMutex mu_;
    // Guarded by mu_.
    bool disconnected_ = false;
    std::thread::id reader_;
    std::shared_ptr<Wakeup> reader_wakeup_;
};

}  // namespace tarvex
