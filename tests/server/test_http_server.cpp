// What the listening server leaves to programs that we start.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "server/http_handler.h"
#include "server/http_routes.h"
#include "server/http_server.h"
#include "server/unique_fd.h"

extern char** environ;

namespace tarvex {
namespace {

// A child started while the server listens (posix_spawn passes on every
// descriptor not marked close-on-exec) must not keep the port once the
// server has stopped.
TEST(HttpServer, ChildStartedWhileListeningDoesNotHoldThePort) {
    HttpRoutes routes{ServerOptions{}};
    int port = 0;
    pid_t child = -1;
    {
        HttpServer server(routes);
        server.listen("127.0.0.1", 0);
        port = server.port();
        std::thread runner([&] { server.run(); });
        char sleep_path[] = "/bin/sleep";
        char seconds[] = "60";
        char* argv[] = {sleep_path, seconds, nullptr};
        ASSERT_EQ(posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);
        server.stop();
        runner.join();
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::close(fd);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(bound, 0) << "the port is still taken";
}

// Answers "/" at once with the client address it saw; "/hold" waits until
// released, so that a test can keep requests in flight.
class HoldingHandler : public HttpHandler {
  public:
    explicit HoldingHandler(ServerOptions options) : options_(std::move(options)) {}

    HttpReply handle(const HttpRequest& request) const override {
        if (request.path == "/hold") {
            std::unique_lock lock(mutex_);
            ++held_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
        }
        return HttpReply::text(200, "ok");
    }
    const ServerOptions& options() const override { return options_; }

    // Waits (at most 10 s) until `count` requests are held; false if not.
    bool wait_held(int count) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_ >= count; });
    }
    void release() const {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    ServerOptions options_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable int held_ = 0;
    mutable bool released_ = false;
};

// A server on 127.0.0.1 run by a
// thread of its own for the test's life.
class RunningServer {
  public:
    explicit RunningServer(const HttpHandler& handler) : server_(handler) {
        server_.listen("127.0.0.1", 0);
        runner_ = std::thread([this] { server_.run(); });
    }
    ~RunningServer() {
        server_.stop();
        runner_.join();
    }
    int port() const { return server_.port(); }

  private:
    HttpServer server_;
    std::thread runner_;
};

// A connection to 127.0.0.1:port from the local address `source` (Linux
// routes all of 127/8 to the loopback), with `sent` already sent.
UniqueFd connect_from(const char* source, int port, const std::string& sent) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0)
        throw std::runtime_error(std::string("cannot connect from ") + source);
    ::send(fd.get(), sent.data(), sent.size(), MSG_NOSIGNAL);
    return fd;
}

// The status line the server answers on `fd` within 5 s; empty when it
// closes the connection or says nothing.
std::string status_line(const UniqueFd& fd) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.find("\r\n") == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd waiting{fd.get(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0)
            return "";
        char buffer[256];
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n <= 0)
            return "";
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got.substr(0, got.find("\r\n"));
}

std::string request(const std::string& path, const std::string& forwarded_for = "") {
    std::string text = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!forwarded_for.empty())
        text += "X-Forwarded-For: " + forwarded_for + "\r\n";
    return text + "\r\n";
}

TEST(HttpServer, SlowClientsFromOneAddressLeaveOtherAddressesServed) {
    HoldingHandler handler{ServerOptions{}};
    RunningServer server(handler);
    // Headers that never end, more of them than the server has connections.
    std::vector<UniqueFd> slow;
    for (int i = 0; i < 1030; ++i)
        slow.push_back(connect_from("127.0.0.1", server.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    EXPECT_EQ(status_line(connect_from("127.0.0.2", server.port(), request("/"))), "HTTP/1.1 200 OK");
    EXPECT_EQ(status_line(connect_from("127.0.0.1", server.port(), request("/"))), "") << "over its cap";

    // Their slots come back as they close.
    slow.clear();
    std::string answer;
    for (int attempt = 0; attempt < 100 && answer.empty(); ++attempt) {
        answer = status_line(connect_from("127.0.0.1", server.port(), request("/")));
        if (answer.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(answer, "HTTP/1.1 200 OK");
}

TEST(HttpServer, AHeaderNotSentInTimeEndsTheConnection) {
    ServerOptions options;
    options.header_time_limit = std::chrono::milliseconds(300);
    HoldingHandler handler{options};
    RunningServer server(handler);
    const UniqueFd slow = connect_from("127.0.0.1", server.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    pollfd waiting{slow.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 5000), 1) << "still open";
    char byte = 0;
    EXPECT_EQ(::recv(slow.get(), &byte, 1, 0), 0);
}

// Behind a trusted proxy every client comes from the proxy's address: its
// requests count by the address they were forwarded for.
TEST(HttpServer, ATrustedProxysRequestsCountByForwardedAddress) {
    ServerOptions options;
    options.trusted_proxies = {"127.0.0.3"};
    options.connections_per_address = 4;
    HoldingHandler handler{options};
    RunningServer server(handler);
    std::vector<UniqueFd> held;
    for (int i = 0; i < 8; ++i)
        held.push_back(
            connect_from("127.0.0.3", server.port(), request("/hold", "10.0.0." + std::to_string(i))));
    for (int i = 0; i < 4; ++i)
        held.push_back(connect_from("127.0.0.3", server.port(), request("/hold", "198.51.100.7")));
    ASSERT_TRUE(handler.wait_held(12)) << "the proxy is not capped by its own address";
    EXPECT_EQ(status_line(connect_from("127.0.0.3", server.port(), request("/hold", "198.51.100.7"))),
              "HTTP/1.1 429 Too Many Requests");
    // An address the proxy merely names in front of its own proves nothing.
    EXPECT_EQ(status_line(connect_from("127.0.0.3", server.port(), request("/", "10.0.0.1, 198.51.100.7"))),
              "HTTP/1.1 429 Too Many Requests");
    EXPECT_EQ(status_line(connect_from("127.0.0.3", server.port(), request("/", "198.51.100.7, 10.0.0.99"))),
              "HTTP/1.1 200 OK");
    handler.release();
    for (const UniqueFd& fd : held)
        EXPECT_EQ(status_line(fd), "HTTP/1.1 200 OK");
}

TEST(HttpServer, AFullServerSaysSoInTheLogOnce) {
    ServerOptions options;
    options.max_connections = 4;
    HoldingHandler handler{options};
    RunningServer server(handler);
    testing::internal::CaptureStderr();
    std::vector<UniqueFd> open;
    for (int i = 0; i < 4; ++i)
        open.push_back(connect_from("127.0.0.1", server.port(), ""));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(status_line(connect_from("127.0.0.1", server.port(), request("/"))), "") << "refused";
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string line = "All 4 connections are open";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << log;
}

}  // namespace
}  // namespace tarvex
