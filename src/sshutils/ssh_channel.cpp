#include "sshutils/ssh_channel.h"

#include <stdexcept>
#include <string>

namespace tarvex {

SshChannel::SshChannel(std::shared_ptr<SshConnection> conn, ssh_channel channel)
    : conn_(std::move(conn)), channel_(channel) {}

std::shared_ptr<SshChannel> SshChannel::open_session(std::shared_ptr<SshConnection> conn) {
    SshConnection::Lock lk(*conn);
    if (lk.disconnected())
        throw std::runtime_error("SSH connection is closed");
    ssh_channel channel = ssh_channel_new(lk.session());
    if (!channel)
        throw std::runtime_error(std::string("Cannot create a channel: ") + ssh_get_error(lk.session()));
    if (ssh_channel_open_session(channel) != SSH_OK) {
        std::string text = ssh_get_error(lk.session());
        ssh_channel_free(channel);
        throw std::runtime_error(text.empty() ? "Cannot open a channel" : text);
    }
    return std::shared_ptr<SshChannel>(new SshChannel(std::move(conn), channel));
}

SshChannel::~SshChannel() {
    SshConnection::Lock lk(*conn_);
    if (ssh_channel c = get(lk))
        ssh_channel_free(c);
}

}  // namespace tarvex
