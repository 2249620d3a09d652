/*
 * Wraps an eventfd counter: each notify adds one and makes the descriptor readable, so three
 * signals before a drain are read back as a single 3.
 */
#include "sshutils/wakeup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tarvex {

Wakeup::Wakeup() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0)
        throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
}

Wakeup::~Wakeup() {
    ::close(fd_);
}

void Wakeup::notify() {
    const std::uint64_t one = 1;
    // EAGAIN means the counter is already non-zero: the waiter wakes anyway.
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

void Wakeup::drain() {
    std::uint64_t value = 0;
    // Takes the whole counter and zeroes it; at zero the non-blocking read returns at once.
    [[maybe_unused]] ssize_t n = ::read(fd_, &value, sizeof value);
}

}  // namespace tarvex
