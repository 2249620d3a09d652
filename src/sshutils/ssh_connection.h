#pragma once

#include "sshutils/fair_mutex.h"
#include "sshutils/wakeup.h"

#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace tarvex {

// One authenticated libssh session. libssh sessions are not thread-safe, yet
// the read loop, one-shot commands, the process listing and SFTP all share one
// connection, so every libssh call on the session, its channels or its SFTP
// sessions is made while holding a Lock on it. Nobody waits for the server
// while holding it: a request is sent under the lock and its answer is looked
// for under the lock again after a poll() on fd() outside it (see
// await_answer), so a stalled server never holds up another thread.
//
// Whoever holds the lock may read the socket and so move bytes meant for
// another thread's channel into libssh's buffers, after which the socket no
// longer wakes that thread. So the holder hands out what it read when it
// lets go: a channel watched by a Wakeup (SshChannel::watch) has that Wakeup
// signalled when data, an end or an exit status came for it during someone
// else's hold, and the reader (set_reader) is signalled when anything else
// was read. A thread that waits for its channel therefore waits on the
// socket and its Wakeup (wait_for) with no timed polling; see Pump for how
// a transfer keeps the read loop off the socket.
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
        explicit Lock(SshConnection& conn) : conn_(conn) { conn_.lock(nullptr); }
        // For a thread that waits on `self`: what arrives during this hold
        // for channels watched by `self` is its own to read, so `self` is
        // not signalled for it.
        Lock(SshConnection& conn, const Wakeup* self) : conn_(conn) { conn_.lock(self); }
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

    // The thread that reads every channel nobody watches (the shell's, the
    // status probe's): `wakeup` is signalled after a release of the lock by
    // another thread whose libssh calls read from the socket something other
    // than traffic of watched channels, and when the last Pump ends. Pass a
    // null wakeup to stop.
    void set_reader(std::thread::id reader, std::shared_ptr<Wakeup> wakeup);

    // While one exists, a thread is waiting on the socket for a watched
    // channel and reads whatever arrives, handing it out on release; the
    // reader then leaves the socket alone (reader_fd() is -1) instead of
    // racing for it, and takes it back when the last Pump ends. Make one
    // only around a loop that keeps waiting with wait_for.
    class Pump {
      public:
        explicit Pump(SshConnection& conn);
        ~Pump();
        Pump(const Pump&) = delete;
        Pump& operator=(const Pump&) = delete;

      private:
        SshConnection& conn_;
    };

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
    // Waits outside the lock, at most `limit`, for the socket to turn
    // readable or `wakeup` to be signalled (returns at once when the
    // transport is gone; disconnect() wakes it). For a thread whose channel
    // is watched by `wakeup`.
    void wait_for(Wakeup& wakeup, std::chrono::milliseconds limit) const;
    // The socket for the reader to poll: -1 while a Pump reads it.
    int reader_fd() const { return pumps_.load() > 0 ? -1 : fd(); }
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
    friend class SshChannel;

    void lock(const Wakeup* self);
    void unlock();
    // Under the lock: signals for `channel`'s traffic go to `wakeup` (null:
    // to the reader, as for any channel nobody watches).
    void watch(ssh_channel channel, std::shared_ptr<Wakeup> wakeup);
    // Called by libssh, under the lock, for traffic of one of our channels.
    void channel_traffic(ssh_channel channel);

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
    std::atomic<int> pumps_{0};
    // libssh counts what it reads from the socket and the packets it
    // decodes; guarded by mu_ like the session.
    ssh_counter_struct socket_counter_{};
    ssh_counter_struct packet_counter_{};
    struct Watch {
        ssh_channel channel;
        std::shared_ptr<Wakeup> wakeup;
    };
    // Guarded by mu_. Few: one per transfer under way.
    std::vector<Watch> watches_;
    // Of the current hold (guarded by mu_): the holder's Wakeup, the
    // counters when it began, the packets that were traffic of watched
    // channels, the Wakeups to signal on release, and whether the reader
    // must be signalled whatever was read.
    const Wakeup* holder_ = nullptr;
    std::uint64_t socket_in_at_lock_ = 0;
    std::uint64_t packets_at_lock_ = 0;
    std::uint64_t watched_packets_ = 0;
    std::vector<std::shared_ptr<Wakeup>> to_wake_;
    bool wake_reader_ = false;
};

}  // namespace tarvex
