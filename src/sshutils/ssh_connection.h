#pragma once

#include "sshutils/fair_mutex.h"
#include "sshutils/wakeup.h"

#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace tarvex {

// One authenticated libssh session. libssh sessions are not thread-safe, yet
// the read loop, one-shot commands, the process listing and SFTP all share one
// connection, so every libssh call on the session, its channels or its SFTP
// sessions is made while holding a Lock on it. Nobody waits for the server
// while holding it: a request is sent under the lock and its answer is looked
// for under the lock again after a poll() on fd() outside it (see
// await_answer), so a stalled server never holds up another thread.
//
// Any thread may use it. disconnect() never waits for another thread's libssh
// call to end: it marks the connection closed and shuts the socket down
// before it takes the lock. is_alive() and fd() do not take the lock.
// ssh_disconnect() frees every channel of a session, so channels are reached
// only through SshChannel, which checks disconnected() under the lock first.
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
        // Not closed by us, and libssh has seen no socket error.
        bool alive() const;

      private:
        SshConnection& conn_;
    };

    // After every release of the lock by a thread other than `reader`,
    // `wakeup` is signalled: that thread's libssh call may have moved bytes
    // for the reader's channel into libssh's buffers without the socket
    // staying readable. Pass a null wakeup to stop.
    void set_reader(std::thread::id reader, std::shared_ptr<Wakeup> wakeup);

    // True while the transport is up (not closed, no socket error seen by
    // the last holder of the lock).
    bool is_alive() const;
    // Set by disconnect(), before it waits for the lock.
    bool closed() const { return closed_.load(); }
    // The socket to poll() for readability, or -1 when the transport is gone.
    int fd() const;
    // Waits outside the lock, at most `timeout`, for the socket to turn
    // readable (returns at once when the transport is gone).
    void wait_readable(std::chrono::microseconds timeout) const;
    // Calls `attempt` under the lock, with the session in non-blocking mode,
    // until it gives something other than SSH_AGAIN; waits outside the lock
    // between attempts. For libssh calls that wait for the server's answer
    // (opening a channel, a channel request). Gives the last result; throws
    // std::runtime_error when the connection closes or `limit` passes.
    int await_answer(const std::function<int(const Lock&)>& attempt, std::chrono::milliseconds limit);
    // Marks the connection closed, shuts its socket down, then sends the
    // disconnect message and closes the socket. Idempotent.
    void disconnect();

  private:
    void lock();
    void unlock();

    ssh_session session_;
    // A duplicate of libssh's socket, ours until destruction: it can be
    // shut down and polled without the lock, and its number is never
    // reused while we hold it.
    int socket_ = -1;
    std::atomic<bool> closed_{false};
    // What the last holder of the lock saw of the transport.
    std::atomic<bool> transport_up_{true};
    FairMutex mu_;
    // Guarded by mu_.
    bool disconnected_ = false;
    std::thread::id reader_;
    std::shared_ptr<Wakeup> reader_wakeup_;
};

}  // namespace tarvex
