#pragma once

#include "sshutils/ssh_connection.h"

#include <libssh/libssh.h>

#include <chrono>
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

  private:
    SshChannel(std::shared_ptr<SshConnection> conn, ssh_channel channel);

    std::shared_ptr<SshConnection> conn_;
    ssh_channel channel_;
};

}  // namespace tarvex
