/*
 * Ties the life of a libssh channel to an object and turns libssh's callbacks into traffic notices
 * on the connection. Opening has two steps: the channel is allocated and wrapped under the lock,
 * then the open call goes through await_answer, the path that later requests take too. Both carry
 * an error text out of the awaited call in a captured string and throw on any result but SSH_OK.
 * The destructor undoes the registrations under the lock before it frees the channel.
 */
#include "sshutils/ssh_channel.h"

#include <stdexcept>
#include <string>

namespace tarvex {

SshChannel::SshChannel(std::shared_ptr<SshConnection> conn, ssh_channel channel)
    : conn_(std::move(conn)), channel_(channel) {
    ssh_callbacks_init(&callbacks_);
    // A plain pointer is enough: conn_ keeps the connection alive for as long as the callbacks are
    // registered.
    callbacks_.userdata = conn_.get();
    // The data is left in libssh's buffer (0 bytes taken) for the channel's
    // reader; only its arrival is noted.
    callbacks_.channel_data_function = &SshChannel::on_data;
    callbacks_.channel_eof_function = &SshChannel::on_event;
    callbacks_.channel_close_function = &SshChannel::on_event;
    callbacks_.channel_exit_status_function = &SshChannel::on_exit_status;
    callbacks_.channel_exit_signal_function = &SshChannel::on_exit_signal;
    // libssh keeps this pointer, not a copy, so callbacks_ must stay at its address until the
    // destructor removes it.
    ssh_add_channel_callbacks(channel_, &callbacks_);
}

int SshChannel::on_data(ssh_session, ssh_channel channel, void*, std::uint32_t, int, void* conn) {
    static_cast<SshConnection*>(conn)->channel_traffic(channel);
    return 0;
}

void SshChannel::on_event(ssh_session, ssh_channel channel, void* conn) {
    static_cast<SshConnection*>(conn)->channel_traffic(channel);
}

void SshChannel::on_exit_status(ssh_session, ssh_channel channel, int, void* conn) {
    static_cast<SshConnection*>(conn)->channel_traffic(channel);
}

void SshChannel::on_exit_signal(ssh_session, ssh_channel channel, const char*, int, const char*, const char*,
                                void* conn) {
    static_cast<SshConnection*>(conn)->channel_traffic(channel);
}

void SshChannel::watch(const SshConnection::Lock&, std::shared_ptr<Wakeup> wakeup) {
    conn_->watch(channel_, std::move(wakeup));
}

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
            ssh_channel c = channel->get(lk);
            const int r = c ? ssh_channel_open_session(c) : SSH_ERROR;
            // Copied while the lock is held: the text belongs to the session, and another
            // channel's failure could replace it.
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
    // A shell request after a disconnect gives "Cannot open a shell: SSH connection lost".
    if (rc != SSH_OK)
        throw std::runtime_error(failure + ": " + error);
}

SshChannel::~SshChannel() {
    // Released at the end of the body, before the member conn_ lets go of the connection it locks.
    SshConnection::Lock lk(*conn_);
    conn_->watch(channel_, nullptr);
    // Null after a disconnect, which already freed the channel: freeing it here again would be a
    // double free.
    if (ssh_channel c = get(lk)) {
        // libssh keeps a freed channel until the server's close, and calls
        // its callbacks then: they must not outlive this object.
        ssh_remove_channel_callbacks(c, &callbacks_);
        ssh_channel_free(c);
    }
}

}  // namespace tarvex
