#include "tools/system_browser.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "tools/log.h"

namespace tarvex {
namespace {

std::vector<std::string> browser_command(const std::string& url) {
    std::vector<std::string> argv;
    if (const char* browser = std::getenv("BROWSER")) {
        std::stringstream entries(browser);
        std::string entry;
        while (argv.empty() && std::getline(entries, entry, ':')) {
            std::stringstream words(entry);
            bool placed = false;
            for (std::string word; words >> word;) {
                if (const auto at = word.find("%s"); at != std::string::npos) {
                    word.replace(at, 2, url);
                    placed = true;
                }
                argv.push_back(word);
            }
            if (!argv.empty() && !placed)
                argv.push_back(url);
        }
    }
    if (argv.empty())
        argv = {"xdg-open", url};
    return argv;
}

}  // namespace

bool open_in_system_browser(const std::string& url) {
    const std::vector<std::string> args = browser_command(url);
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    // The browser is started from a short-lived child so that it belongs to
    // init once running; the pipe, closed on exec, carries an exec failure back.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        TX_LOG_ERROR("Browser open failed", url, std::strerror(errno));
        return false;
    }
    const pid_t child = fork();
    if (child == 0) {
        const pid_t browser = fork();
        if (browser == 0) {
            setsid();
            // The browser may outlive us: it must not keep our sockets (the
            // server's listening one would hold the port after we end).
            if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
                for (int fd = 3; fd < 4096; ++fd)
                    fcntl(fd, F_SETFD, FD_CLOEXEC);
            execvp(argv[0], argv.data());
        }
        if (browser > 0)
            _exit(0);
        const int error = errno;
        (void)!write(report[1], &error, sizeof error);
        _exit(127);
    }
    close(report[1]);
    int error = 0;
    bool started = child > 0;
    if (started) {
        waitpid(child, nullptr, 0);
        ssize_t n;
        do {
            n = read(report[0], &error, sizeof error);
        } while (n < 0 && errno == EINTR);
        started = n == 0;
    } else {
        error = errno;
    }
    close(report[0]);
    if (!started)
        TX_LOG_ERROR("Browser open failed", args[0], std::strerror(error));
    return started;
}

}  // namespace tarvex
