#include "sshutils/ssh_connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
    ssh_set_counters(session_, &socket_counter_, &packet_counter_);
}

SshConnection::~SshConnection() {
    if (!disconnected_)
        ssh_disconnect(session_);
    ssh_free(session_);
    if (socket_ >= 0)
        ::close(socket_);
}

void SshConnection::lock(const Wakeup* self) {
    mu_.lock();
    holder_ = self;
    socket_in_at_lock_ = socket_counter_.in_bytes;
    packets_at_lock_ = packet_counter_.in_packets;
    watched_packets_ = 0;
}

void SshConnection::unlock() {
    const bool was_up = transport_up_.load();
    const bool up = !disconnected_ && ssh_is_connected(session_) != 0 &&
                    (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
    transport_up_.store(up);
    // Packets read in this hold that were not traffic of a watched channel
    // (the reader's channels, window changes, answers to requests, the
    // transport failing): whoever may be waiting for them is told.
    const bool other_traffic = (socket_counter_.in_bytes != socket_in_at_lock_ &&
                                packet_counter_.in_packets - packets_at_lock_ > watched_packets_) ||
                               (was_up && !up);
    std::vector<std::shared_ptr<Wakeup>> wake;
    wake.swap(to_wake_);
    if (other_traffic) {
        for (const Watch& w : watches_) {
            if (w.wakeup && w.wakeup.get() != holder_ &&
                std::find(wake.begin(), wake.end(), w.wakeup) == wake.end())
                wake.push_back(w.wakeup);
        }
    }
    if (reader_wakeup_ && (wake_reader_ || (other_traffic && std::this_thread::get_id() != reader_)))
        wake.push_back(reader_wakeup_);
    wake_reader_ = false;
    holder_ = nullptr;
    mu_.unlock();
    for (const auto& w : wake)
        w->notify();
}

void SshConnection::watch(ssh_channel channel, std::shared_ptr<Wakeup> wakeup) {
    std::erase_if(watches_, [&](const Watch& w) { return w.channel == channel; });
    if (wakeup)
        watches_.push_back({channel, std::move(wakeup)});
}

void SshConnection::channel_traffic(ssh_channel channel) {
    for (const Watch& w : watches_) {
        if (w.channel != channel)
            continue;
        ++watched_packets_;
        if (w.wakeup.get() != holder_ &&
            std::find(to_wake_.begin(), to_wake_.end(), w.wakeup) == to_wake_.end())
            to_wake_.push_back(w.wakeup);
        return;
    }
}

SshConnection::Pump::Pump(SshConnection& conn) : conn_(conn) {
    conn_.pumps_.fetch_add(1);
}

SshConnection::Pump::~Pump() {
    Lock lk(conn_);
    // The reader polls the socket again: it may have left it out of a wait
    // under way.
    if (conn_.pumps_.fetch_sub(1) == 1)
        conn_.wake_reader_ = true;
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

void SshConnection::wait_for(Wakeup& wakeup, std::chrono::milliseconds limit) const {
    const int socket = fd();
    if (socket < 0)
        return;
    std::array<pollfd, 2> p{{{socket, POLLIN, 0}, {wakeup.fd(), POLLIN, 0}}};
    ::poll(p.data(), p.size(), static_cast<int>(limit.count()));
    if (p[1].revents & POLLIN)
        wakeup.drain();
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
