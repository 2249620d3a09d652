#pragma once

#include "sshutils/ssh_connection.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tarvex {

// One libssh channel on an SshConnection, freed with the object. It keeps its
// connection alive, so the session always outlives the channel. Any thread
// may hold one; every use of get() must be under the connection's Lock.
class SshChannel {
  public:
    // How long opening a channel or one channel request may wait for the
    // server's answer.
    static constexpr std::chrono::seconds kAnswerLimit{30};

    // Opens a session channel; the answer is awaited outside the lock, at
    // most kAnswerLimit. Throws std::runtime_error with libssh's text.
    static std::shared_ptr<SshChannel> open_session(std::shared_ptr<SshConnection> conn);

    ~SshChannel();
    SshChannel(const SshChannel&) = delete;
    SshChannel& operator=(const SshChannel&) = delete;

    SshConnection& connection() const { return *conn_; }

    // The libssh channel, or null once the connection has been disconnected
    // (which freed it).
    ssh_channel get(const SshConnection::Lock& lk) const { return lk.disconnected() ? nullptr : channel_; }

    // Makes a request that the server answers (exec, pty, shell, subsystem):
    // `call` is repeated in non-blocking mode until it stops giving
    // SSH_AGAIN, the answer awaited outside the lock, at most kAnswerLimit.
    // Throws std::runtime_error "<failure>: <libssh's text>" when refused.
    void request(const std::function<int(ssh_channel)>& call, const std::string& failure);

    // From now on, `wakeup` is signalled when another thread's hold of the
    // lock reads traffic for this channel (see SshConnection); null hands
    // the channel back to the reader. Under the lock.
    void watch(const SshConnection::Lock& lk, std::shared_ptr<Wakeup> wakeup);

  private:
    SshChannel(std::shared_ptr<SshConnection> conn, ssh_channel channel);

    // libssh's callbacks, under the lock: they only note the traffic.
    static int on_data(ssh_session, ssh_channel channel, void*, std::uint32_t, int, void* conn);
    static void on_event(ssh_session, ssh_channel channel, void* conn);
    static void on_exit_status(ssh_session, ssh_channel channel, int, void* conn);
    static void on_exit_signal(ssh_session, ssh_channel channel, const char*, int, const char*, const char*,
                               void* conn);

    std::shared_ptr<SshConnection> conn_;
    ssh_channel channel_;
    // Registered with libssh for the channel's lifetime.
    ssh_channel_callbacks_struct callbacks_{};
};

}  // namespace tarvex
