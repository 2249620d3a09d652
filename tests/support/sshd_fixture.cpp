#include "support/sshd_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_sshd_script.h"
#include "support/unique_fd.h"

namespace tarvex::test {

namespace {

// sshd refuses to re-exec itself for each connection unless started by an
// absolute path.
constexpr const char* SSHD_PATH = "/usr/sbin/sshd";
constexpr auto LISTEN_TIMEOUT = std::chrono::seconds(15);
constexpr auto RESTART_TIMEOUT = std::chrono::seconds(5);
constexpr int PORT_ATTEMPTS = 5;

std::string errno_text(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// The port is free when we look; sshd may still lose it to another process
// before it binds, which the caller notices and retries.
int pick_free_port() {
    UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!sock || bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error(errno_text("probing for a free port on 127.0.0.1"));
    }
    return ntohs(addr.sin_port);
}

std::string read_from(const std::filesystem::path& path, std::uintmax_t offset) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    in.seekg(static_cast<std::streamoff>(offset));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

SshdFixture::SshdFixture(std::string sftp_subsystem)
    : SshdFixture(SshdOptions{.sftp_subsystem = std::move(sftp_subsystem)}) {}

SshdFixture::SshdFixture(SshdOptions options)
    : account_(TestAccount::get()), options_(std::move(options)), dir_("/tmp", "tarvex-sshd-") {
    // /tmp rather than TMPDIR: sshd reads authorized_keys as the test user,
    // who must be able to reach it.
    for (int attempt = 0; attempt < PORT_ATTEMPTS; ++attempt) {
        port_ = pick_free_port();
        if (launch(false) == Launch::kListening) {
            return;
        }
    }
    throw std::runtime_error("sshd found no free port on 127.0.0.1 in " + std::to_string(PORT_ATTEMPTS) +
                             " tries; log:\n" + log_text());
}

SshdFixture::~SshdFixture() {
    try {
        stop();
    } catch (...) {
        // stop() kills the daemon even when the connection kill fails.
    }
}

void SshdFixture::start(bool new_host_key) {
    if (running()) {
        throw std::logic_error("SshdFixture::start: already running on port " + std::to_string(port_));
    }
    // The old daemon's socket is closed by now, so a bind failure means some
    // other process holds the port; give it a moment, then report it.
    auto deadline = std::chrono::steady_clock::now() + RESTART_TIMEOUT;
    for (;;) {
        if (launch(new_host_key) == Launch::kListening) {
            return;
        }
        new_host_key = false;  // already replaced by the first attempt
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("sshd could not listen on 127.0.0.1:" + std::to_string(port_) +
                                     " again: the port is taken; log:\n" + log_text());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void SshdFixture::stop() {
    if (!running()) {
        return;
    }
    // Frozen, the daemon forks no new connection process while its tree is
    // collected; each connection's processes must go before the daemon,
    // because once it is gone they are re-parented and no longer findable.
    kill(pid_, SIGSTOP);
    try {
        run_test_sshd({"kill-connections", std::to_string(pid_)});
    } catch (...) {
        kill_and_reap();
        throw;
    }
    kill_and_reap();
}

void SshdFixture::restart(bool new_host_key) {
    stop();
    start(new_host_key);
}

int SshdFixture::kill_connections() {
    if (!running()) {
        return 0;
    }
    auto values = run_test_sshd({"kill-connections", std::to_string(pid_)});
    return std::stoi(required_value(values, "killed"));
}

std::string SshdFixture::log_text() const {
    return read_from(log_path_, 0);
}

SshdFixture::Launch SshdFixture::launch(bool new_host_key) {
    std::vector<std::string> args = {"config", dir_.path().string(), std::to_string(port_)};
    if (new_host_key) {
        args.push_back("--new-host-key");
    }
    if (!options_.sftp_subsystem.empty()) {
        args.push_back("--sftp-subsystem");
        args.push_back(options_.sftp_subsystem);
    }
    for (const std::string& entry : options_.environment) {
        args.push_back("--set-env");
        args.push_back(entry);
    }
    auto values = run_test_sshd(args);
    config_path_ = required_value(values, "config");
    log_path_ = required_value(values, "log");
    authorized_keys_path_ = required_value(values, "authorized_keys");
    host_public_key_path_ = required_value(values, "host_public_key");
    host_key_fingerprint_ = required_value(values, "host_key_fingerprint");

    std::error_code missing;
    std::uintmax_t offset = std::filesystem::file_size(log_path_, missing);
    if (missing) {
        offset = 0;
    }
    spawn();
    return wait_until_listening(offset);
}

void SshdFixture::spawn() {
    if (access(SSHD_PATH, X_OK) != 0) {
        throw std::runtime_error(std::string(SSHD_PATH) + " is missing (package openssh-server)");
    }
    std::vector<std::string> argv = {SSHD_PATH, "-D", "-e", "-f", config_path_.string()};
    std::vector<char*> c_argv;
    for (auto& arg : argv) {
        c_argv.push_back(arg.data());
    }
    c_argv.push_back(nullptr);
    std::vector<const char*> hidden;
    for (const std::string& folder : options_.hidden_folders)
        hidden.push_back(folder.c_str());
    UniqueFd log(open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    UniqueFd null_in(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!log || !null_in) {
        throw std::runtime_error(errno_text("opening " + log_path_.string()));
    }

    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error(errno_text("fork"));
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(1);  // the test process died before the line above took effect
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dup2(null_in.get(), STDIN_FILENO);
        dup2(log.get(), STDOUT_FILENO);
        dup2(log.get(), STDERR_FILENO);
        if (!hidden.empty()) {
            static const char failed[] = "test sshd: cannot hide folders in a mount namespace\n";
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                (void)!write(STDERR_FILENO, failed, sizeof failed - 1);
                _exit(126);
            }
            for (const char* folder : hidden) {
                if (mount("tmpfs", folder, "tmpfs", MS_NODEV | MS_NOSUID, "mode=0755") != 0) {
                    (void)!write(STDERR_FILENO, failed, sizeof failed - 1);
                    _exit(126);
                }
            }
        }
        execv(c_argv[0], c_argv.data());
        _exit(127);
    }
    pid_ = pid;
}

SshdFixture::Launch SshdFixture::wait_until_listening(std::uintmax_t log_offset) {
    // sshd logs this line after listen(), so the port accepts from then on.
    // Probing with connect() instead could reach another process that holds
    // the port while our sshd is failing to bind it.
    const std::string ready = "Server listening on 127.0.0.1 port " + std::to_string(port_) + ".";
    auto deadline = std::chrono::steady_clock::now() + LISTEN_TIMEOUT;
    for (;;) {
        std::string text = read_from(log_path_, log_offset);
        if (text.find(ready) != std::string::npos) {
            return Launch::kListening;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            text = read_from(log_path_, log_offset);
            if (text.find("Bind to port") != std::string::npos ||
                text.find("Cannot bind any address") != std::string::npos) {
                return Launch::kBindFailed;
            }
            throw std::runtime_error("sshd exited (wait status " + std::to_string(status) +
                                     ") before listening on 127.0.0.1:" + std::to_string(port_) + "; log:\n" +
                                     text);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill_and_reap();
            throw std::runtime_error("sshd did not listen on 127.0.0.1:" + std::to_string(port_) +
                                     " within " + std::to_string(LISTEN_TIMEOUT.count()) + " s; log:\n" +
                                     text);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void SshdFixture::kill_and_reap() {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

}  // namespace tarvex::test
