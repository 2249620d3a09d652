/*
 * Spawns a number of sleeping children and keeps their pids, so that one shared stop can kill and
 * reap them, from the destructor or after a failed start.
 */
#include "support/idle_processes.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

extern char** environ;

namespace tarvex::test {

IdleProcesses::IdleProcesses(int count) {
    pids_.reserve(static_cast<std::size_t>(count));
    char program[] = "sleep";
    char forever[] = "infinity";
    char* const argv[] = {program, forever, nullptr};
    for (int i = 0; i < count; ++i) {
        pid_t pid = 0;
        // posix_spawnp returns the error number itself, hence strerror(rc) and not errno.
        const int rc = ::posix_spawnp(&pid, program, nullptr, nullptr, argv, environ);
        if (rc != 0) {
            // A constructor that throws gets no destructor call, so the children already started
            // are ended here.
            stop();
            throw std::runtime_error(std::string("Cannot start an idle process: ") + std::strerror(rc));
        }
        pids_.push_back(pid);
    }
}

IdleProcesses::~IdleProcesses() {
    stop();
}

void IdleProcesses::stop() {
    // All are signalled before the first wait, so they die side by side.
    for (const pid_t pid : pids_)
        ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    pids_.clear();
}

}  // namespace tarvex::test
