/*
 * Marks a descriptor to be closed on exec, keeping its other descriptor flags, and throws
 * std::system_error on failure.
 */
#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include "tools/tools.h"

namespace tarvex {

void set_close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0)
        throw std::system_error(errno, std::generic_category(), "fcntl");
}

}  // namespace tarvex
