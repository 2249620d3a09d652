/*
 * Forwards TCP connections between two network namespaces with blocking sockets and one thread per
 * connection. The accepting thread takes a connection, makes a socket in the opposite namespace,
 * connects it and hands both to a relay thread. All the threads poll the same eventfd beside their
 * sockets, and the destructor writes to it once to end them. Namespace switches stay within
 * socket_in, which returns the calling thread to where it was.
 */
#include "support/netns_forward.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tarvex::test {
namespace {

std::runtime_error system_error(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

// send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns a
// write to a closed connection into an error here instead of a SIGPIPE that would end the test
// process.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// A network namespace belongs to a thread, so the way back is opened from the constructing
// thread's own entry. The accepting thread started below inherits that namespace, which makes the
// same descriptor right for its switches too.
NetnsForward::NetnsForward(const std::filesystem::path& netns, Listen listen, int listen_port,
                           int target_port)
    : here_ns_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)),
      there_ns_(::open(netns.c_str(), O_RDONLY | O_CLOEXEC)),
      listen_there_(listen == Listen::there),
      target_port_(target_port),
      stop_(::eventfd(0, EFD_CLOEXEC)) {
    if (!here_ns_ || !there_ns_ || !stop_)
        throw system_error("opening the namespaces of " + netns.string());
    listener_ = socket_in(listen_there_);
    const int on = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // With listen_port 0 the kernel picks the port at bind, and getsockname writes it into the
    // address that port_ is read from.
    sockaddr_in address = loopback(listen_port);
    socklen_t size = sizeof address;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw system_error("listening on port " + std::to_string(listen_port));
    port_ = ntohs(address.sin_port);
    // Started last: the thread uses the descriptors and the target port, and an exception above
    // must not leave a running thread behind.
    accepting_ = std::thread([this] { accept_loop(); });
}

NetnsForward::~NetnsForward() {
    // Nothing reads the eventfd, so its count stays at 1 and it remains readable: one write wakes
    // the accepting thread and every relay, including one that starts polling later.
    const std::uint64_t one = 1;
    if (::write(stop_.get(), &one, sizeof one) != sizeof one)
        std::terminate();  // the threads would never learn to stop
    // The accepting thread goes first because it may still be adding to relays_. Once it is
    // joined, the list can be walked without a lock.
    accepting_.join();
    for (Relay& relay : relays_)
        relay.thread.join();
}

// Makes a TCP socket in this namespace, or in the other one when `there` is true. The switch lasts
// for the one socket() call; bind, listen and connect then act in the socket's own namespace from
// outside.
UniqueFd NetnsForward::socket_in(bool there) const {
    if (!there)
        return UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::setns(there_ns_.get(), CLONE_NEWNET) != 0)
        throw system_error("entering the network namespace");
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A thread left in the other namespace would make every later socket
    // of this thread there.
    if (::setns(here_ns_.get(), CLONE_NEWNET) != 0)
        std::terminate();
    if (!fd)
        throw system_error("socket");
    return fd;
}

void NetnsForward::accept_loop() {
    for (;;) {
        // A poll broken off by a signal leaves both revents at 0, so the loop comes round again.
        // Stop is looked at before the listener, so a waiting connection does not delay the end.
        pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents != 0)
            return;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        // The peer may have gone between poll and accept; that costs this connection only, not the
        // listener.
        UniqueFd accepted(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!accepted)
            continue;
        UniqueFd outgoing;
        try {
            // The outgoing side is the opposite of the listening one: with Listen::there,
            // connections are accepted in the other namespace and made from this one.
            outgoing = socket_in(!listen_there_);
        } catch (const std::exception&) {
            continue;
        }
        const sockaddr_in target = loopback(target_port_);
        if (::connect(outgoing.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0)
            continue;  // the accepted connection closes: the peer sees a refusal
        // Threads of connections that ended are joined as new ones come.
        std::erase_if(relays_, [](Relay& r) {
            // The flag is set as the thread's last step, so the join below does not wait for a
            // live connection. Without this sweep, ended threads would pile up until destruction.
            if (!r.done->load())
                return false;
            r.thread.join();
            return true;
        });
        // Shared between the thread and its list entry, because entries move when the vector grows
        // or is swept while the thread needs a flag that stays put.
        auto done = std::make_shared<std::atomic<bool>>(false);
        relays_.push_back(
            Relay{std::thread([this, done, a = std::move(accepted), b = std::move(outgoing)]() mutable {
                      relay(std::move(a), std::move(b));
                      done->store(true);
                  }),
                  done});
    }
}

// Copies bytes both ways until both ends have finished sending, an error occurs or the forward
// stops. It owns both sockets, so each way out closes them.
void NetnsForward::relay(UniqueFd a, UniqueFd b) const {
    bool open[2] = {true, true};  // whether a, b still send
    char buffer[64 * 1024];
    while (open[0] || open[1]) {
        // poll skips an entry whose descriptor is -1 and reports 0 for it. A side that has
        // finished would otherwise be readable for good, and the loop would spin on its end of
        // stream.
        pollfd fds[3] = {{open[0] ? a.get() : -1, POLLIN, 0},
                         {open[1] ? b.get() : -1, POLLIN, 0},
                         {stop_.get(), POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[2].revents != 0)
            return;
        for (int i = 0; i < 2; ++i) {
            // Hang-ups and errors count as well as data: recv then reports them as 0 or -1.
            if (fds[i].revents == 0)
                continue;
            const int from = i == 0 ? a.get() : b.get();
            const int to = i == 0 ? b.get() : a.get();
            const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR)
                continue;
            // After a's end, b can still send its answer: only the direction from a to b is shut.
            // A recv error ends both directions.
            if (n <= 0) {
                // Half-close: the other side reads the end of what was sent.
                open[i] = false;
                ::shutdown(to, SHUT_WR);
                if (n < 0)
                    return;
                continue;
            }
            if (!write_all(to, buffer, static_cast<std::size_t>(n)))
                return;
        }
    }
}

}  // namespace tarvex::test
