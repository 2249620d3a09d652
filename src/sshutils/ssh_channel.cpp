/*
 * Opens, uses and frees one libssh channel, touching it only under the connection's Lock. Opening
 * creates the channel under the lock, then waits for the server through await_answer, as request
 * does for later calls. Both copy libssh's error text inside the callback, while the lock is held,
 * and throw once the wait is over.
 */
#include "sshutils/ssh_channel.h"

#include <stdexcept>
#include <string>

namespace tarvex {

SshChannel::SshChannel(std::shared_ptr<SshConnection> conn, ssh_channel channel)
    : conn_(std::move(conn)), channel_(channel) {}

std::shared_ptr<SshChannel> SshChannel::open_session(std::shared_ptr<SshConnection> conn) {
    std::shared_ptr<SshChannel> channel;
    {
        SshConnection::Lock lk(*conn);
        if (!lk.alive())
            throw std::runtime_error("SSH connection is closed");
        ssh_channel c = ssh_channel_new(lk.session());
        if (!c)
            throw std::runtime_error(std::string("Cannot create a channel: ") + ssh_get_error(lk.session()));
        // Owned from here on: a failure below frees it.
        channel.reset(new SshChannel(conn, c));
    }
    std::string error;
    const int rc = conn->await_answer(
        [&](const SshConnection::Lock& lk) {
            // Looked up afresh on each call, since a disconnect during the wait frees the channel;
            // null then ends the wait with SSH_ERROR.
            ssh_channel c = channel->get(lk);
            const int r = c ? ssh_channel_open_session(c) : SSH_ERROR;
            if (r == SSH_ERROR)
                error = ssh_get_error(lk.session());
            return r;
        },
        kAnswerLimit);
    if (rc != SSH_OK)
        throw std::runtime_error(error.empty() ? "Cannot open a channel" : error);
    return channel;
}

void SshChannel::request(const std::function<int(ssh_channel)>& call, const std::string& failure) {
    std::string error;
    const int rc = conn_->await_answer(
        [&](const SshConnection::Lock& lk) {
            ssh_channel c = get(lk);
            if (!c) {
                error = "SSH connection lost";
                return SSH_ERROR;
            }
            const int r = call(c);
            if (r == SSH_ERROR)
                error = ssh_get_error(lk.session());
            return r;
        },
        kAnswerLimit);
    if (rc != SSH_OK)
        throw std::runtime_error(failure + ": " + error);
}

SshChannel::~SshChannel() {
    // After a disconnect get gives null, which prevents a second free. The lock is released at the
    // end of this body, before conn_ drops its reference to the connection.
    SshConnection::Lock lk(*conn_);
    if (ssh_channel c = get(lk))
        ssh_channel_free(c);
}

}  // namespace tarvex
