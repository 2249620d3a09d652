#include "sshutils/ssh_connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace tarvex {

namespace {

using Clock = std::chrono::steady_clock;
// A reply may have been moved into libssh's buffers by another thread's
// call, after which the socket does not wake us: waits start short and
// grow to this.
constexpr std::chrono::microseconds kMaxAnswerPoll{10'000};

}  // namespace

SshConnection::SshConnection(ssh_session session) : session_(session) {
    const int fd = ssh_get_fd(session_);
    if (fd >= 0)
        socket_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

SshConnection::~SshConnection() {
    if (!disconnected_)
        ssh_disconnect(session_);
    ssh_free(session_);
    if (socket_ >= 0)
        ::close(socket_);
}

void SshConnection::lock() {
    mu_.lock();
}

void SshConnection::unlock() {
    transport_up_.store(!disconnected_ && ssh_is_connected(session_) != 0 &&
                        (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0);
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
    if (conn_.closed_.load() || conn_.disconnected_ || ssh_is_connected(conn_.session_) == 0)
        return false;
    return (ssh_get_status(conn_.session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
}

bool SshConnection::is_alive() const {
    return !closed_.load() && transport_up_.load();
}

int SshConnection::fd() const {
    return is_alive() ? socket_ : -1;
}

void SshConnection::wait_readable(std::chrono::microseconds timeout) const {
    const int socket = fd();
    if (socket < 0)
        return;
    pollfd p{socket, POLLIN, 0};
    const auto micros = timeout.count();
    const timespec wait{static_cast<time_t>(micros / 1'000'000),
                        static_cast<long>(micros % 1'000'000) * 1000};
    ::ppoll(&p, 1, &wait, nullptr);
}

int SshConnection::await_answer(const std::function<int(const Lock&)>& attempt,
                                std::chrono::milliseconds limit) {
    const auto give_up = Clock::now() + limit;
    std::chrono::microseconds pause{100};
    for (;;) {
        {
            Lock lk(*this);
            if (!lk.alive())
                throw std::runtime_error("SSH connection lost");
            ssh_set_blocking(session_, 0);
            const int rc = attempt(lk);
            ssh_set_blocking(session_, 1);
            if (rc != SSH_AGAIN)
                return rc;
        }
        if (Clock::now() >= give_up)
            throw std::runtime_error("The server did not answer within " +
                                     std::to_string(limit.count() / 1000) + " s");
        wait_readable(pause);
        pause = std::min(pause * 2, kMaxAnswerPoll);
    }
}

void SshConnection::disconnect() {
    if (closed_.exchange(true))
        return;
    // Wakes a thread that waits on the socket; the read side only, so that
    // the disconnect message still goes out.
    if (socket_ >= 0)
        ::shutdown(socket_, SHUT_RD);
    Lock lk(*this);
    disconnected_ = true;
    ssh_disconnect(session_);
}

}  // namespace tarvex
