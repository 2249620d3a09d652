/*
 * Runs a program to its end with both output streams joined in one pipe, collects what it prints
 * and then its exit status. A program that cannot be executed does not throw: the child ends with
 * status 127.
 */
#include "support/program_run.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/unique_fd.h"

namespace tarvex::test {
namespace {

std::string errno_text(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

}  // namespace

ProgramRun run_program(const std::vector<std::string>& argv) {
    // execv wants writable strings. The pointers lead into this copy, which must not change after
    // they are taken, and all allocation is done before the fork.
    std::vector<std::string> args = argv;
    std::vector<char*> c_argv;
    for (auto& arg : args)
        c_argv.push_back(arg.data());
    c_argv.push_back(nullptr);
    // O_CLOEXEC closes the original descriptors at exec, while the copies made by dup2 lack the
    // flag and stay open in the program.
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error(errno_text("pipe2"));
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    UniqueFd null_in(open("/dev/null", O_RDONLY | O_CLOEXEC));
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error(errno_text("fork"));
    if (pid == 0) {
        dup2(null_in.get(), STDIN_FILENO);
        dup2(write_end.get(), STDOUT_FILENO);
        dup2(write_end.get(), STDERR_FILENO);
        execv(c_argv[0], c_argv.data());
        _exit(127);
    }
    // As long as the parent held a write end itself, read would never report the end of the
    // output.
    write_end.reset();
    ProgramRun run;
    char buf[4096];
    // The output is drained before the wait: a program that fills the pipe would block on its
    // write and never exit.
    for (;;) {
        const ssize_t n = read(read_end.get(), buf, sizeof buf);
        if (n > 0)
            run.output.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace tarvex::test
