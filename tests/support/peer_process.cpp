/*
 * Starts a server program on a free loopback port and returns once it accepts connections. Each
 * attempt picks a port, writes it into the arguments, forks, and then polls the child for an exit
 * and the port for a listener. Only an early exit leads to another attempt; the destructor ends
 * the child with SIGTERM and waits for it.
 */
#include "support/peer_process.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/free_port.h"

namespace tarvex::test {
namespace {

// Probes with a real connection that is closed at once, so the peer sees one empty connection
// before its first real client.
bool accepting(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

PeerProcess::PeerProcess(const std::vector<std::string>& argv) {
    // The port is free when chosen, but a test running beside this one may
    // take it before the peer binds it: a peer that exits at start gets
    // another port.
    for (int attempt = 1;; ++attempt) {
        try {
            start(argv);
            return;
        } catch (const ExitedAtStart&) {
            // The fifth early exit is passed on to the caller. A peer that runs but does not
            // listen in time is not retried.
            if (attempt == 5)
                throw;
        }
    }
}

// `argv` is a copy, so the caller's "{port}" survives for the next attempt, which has another
// port.
void PeerProcess::start(std::vector<std::string> argv) {
    port_ = free_loopback_port();
    for (std::string& arg : argv)
        for (std::size_t at; (at = arg.find("{port}")) != std::string::npos;)
            arg.replace(at, 6, std::to_string(port_));
    pid_ = ::fork();
    if (pid_ == 0) {
        std::vector<char*> args;
        for (std::string& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    // 1500 rounds with 20 ms of sleep give the peer about 30 seconds.
    for (int i = 0; i < 1500; ++i) {
        // The exit is checked before the port: if another program took the port, a connection
        // would succeed although this child is gone. A failed execv also shows up here, as exit
        // code 127.
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            throw ExitedAtStart(argv[0] + " exited at start");
        }
        if (accepting(port_))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error(argv[0] + " did not listen in time");
}

PeerProcess::~PeerProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

// `mode` and a non-empty `arg` follow the port on the script's command line.
PeerProcess hostile_http_peer(const std::string& mode, const std::string& arg) {
    std::vector<std::string> argv = {
        "/usr/bin/python3", std::string(TARVEX_TEST_SUPPORT_DIR) + "/hostile_http_peer.py", "{port}", mode};
    if (!arg.empty())
        argv.push_back(arg);
    return PeerProcess(argv);
}

}  // namespace tarvex::test
