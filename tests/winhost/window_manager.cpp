/*
 * Runs openbox as a child process and polls the root window until the manager announces itself,
 * for about 30 seconds (300 tries, 100 ms apart). Construction throws if the child exits or stays
 * silent.
 */
#include "window_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/program_run.h"

namespace tarvex::test {
namespace {

// An EWMH window manager names its check window on the root window.
bool manager_announced() {
    const ProgramRun run = run_program({"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
    return run.status == 0 && run.output.find("window id") != std::string::npos;
}

}  // namespace

WindowManager::WindowManager() {
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Its notices (no menu file, and the like) say nothing to a test.
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
        // Reached only when exec fails; _exit skips the exit handlers inherited from the test
        // program.
        _exit(127);
    }
    for (int i = 0; i < 300; ++i) {
        if (manager_announced())
            return;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // waitpid has already reaped the child, so its pid must not be signalled again.
            pid_ = -1;
            throw std::runtime_error("openbox ended at start (is it installed? scripts/install-test-deps)");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // A constructor that throws gets no destructor call, so the child is ended here.
    stop();
    throw std::runtime_error("openbox did not take the display");
}

WindowManager::~WindowManager() {
    stop();
}

void WindowManager::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

}  // namespace tarvex::test
