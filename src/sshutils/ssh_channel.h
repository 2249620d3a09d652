#pragma once

#include "sshutils/ssh_connection.h"

#include <libssh/libssh.h>

#include <memory>

namespace tarvex {

// One libssh channel on an SshConnection, freed with the object. It keeps its
// connection alive, so the session always outlives the channel. Any thread
// may hold one; every use of get() must be under the connection's Lock.
class SshChannel {
  public:
    // Opens a session channel (one short round trip under the lock). Throws
    // std::runtime_error with libssh's text.
    static std::shared_ptr<SshChannel> open_session(std::shared_ptr<SshConnection> conn);

    ~SshChannel();
    SshChannel(const SshChannel&) = delete;
    SshChannel& operator=(const SshChannel&) = delete;

    SshConnection& connection() const { return *conn_; }

    // The libssh channel, or null once the connection has been disconnected
    // (which freed it).
    ssh_channel get(const SshConnection::Lock& lk) const { return lk.disconnected() ? nullptr : channel_; }

  private:
    SshChannel(std::shared_ptr<SshConnection> conn, ssh_channel channel);

    std::shared_ptr<SshConnection> conn_;
    ssh_channel channel_;
};

}  // namespace tarvex
