#include "sshutils/ssh_connection.h"

#include <poll.h>

namespace tarvex {

SshConnection::SshConnection(ssh_session session) : session_(session) {}

SshConnection::~SshConnection() {
    if (!disconnected_)
        ssh_disconnect(session_);
    ssh_free(session_);
}

void SshConnection::lock() {
    mu_.lock();
}

void SshConnection::unlock() {
    std::shared_ptr<Wakeup> wake;
    if (reader_wakeup_ && std::this_thread::get_id() != reader_)
        wake = reader_wakeup_;
    mu_.unlock();
    if (wake)
        wake->notify();
}

void SshConnection::set_reader(std::thread::id reader, std::shared_ptr<Wakeup> wakeup) {
    Lock lk(*this);
    reader_ = reader;
    reader_wakeup_ = std::move(wakeup);
}

bool SshConnection::Lock::alive() const {
    if (conn_.disconnected_ || ssh_is_connected(conn_.session_) == 0)
        return false;
    return (ssh_get_status(conn_.session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
}

bool SshConnection::is_alive() {
    Lock lk(*this);
    return lk.alive();
}

int SshConnection::fd() {
    Lock lk(*this);
    return lk.alive() ? ssh_get_fd(session_) : -1;
}

void SshConnection::wait_readable(std::chrono::milliseconds timeout) {
    const int socket = fd();
    if (socket < 0)
        return;
    pollfd p{socket, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(timeout.count()));
}

void SshConnection::disconnect() {
    Lock lk(*this);
    if (disconnected_)
        return;
    disconnected_ = true;
    ssh_disconnect(session_);
}

}  // namespace tarvex
