// Stopping the server while a request waits on an SSH server: the server's
// stop must end what the request waits on rather than wait with it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "apis/api_over_http.h"
#include "apis/api_registry.h"
#include "server/server_start.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"
#include "support/unique_fd.h"

namespace tarvex {
namespace {

// Sends one request on a new connection and reads until the server closes
// it (or a minute passes: a bound against a hang only).
std::string exchange(int port, const std::string& request) {
    test::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!sock || ::connect(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return "connect failed";
    const timeval limit{60, 0};
    ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::send(sock.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
        return "send failed";
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(sock.get(), buf, sizeof buf, 0)) > 0)
        reply.append(buf, static_cast<std::size_t>(n));
    return reply;
}

// The processes whose whole command line is `command_line`.
std::vector<pid_t> processes(const std::string& command_line) {
    std::vector<pid_t> pids;
    const std::string probe = "pgrep -f -x '" + command_line + "'";
    if (FILE* out = ::popen(probe.c_str(), "r")) {
        int pid;
        while (std::fscanf(out, "%d", &pid) == 1)
            pids.push_back(pid);
        ::pclose(out);
    }
    return pids;
}

TEST(ServerStop, ReturnsWhileACommandModeTaskWaitsOnItsServer) {
    test::TempHome home;
    test::SshdFixture sshd;
    const std::string nap = "sleep 600." + std::to_string(::getpid());
    const Json reply = {
        {"team0", "T1"},
        {"teams", {{"T1", {{"tname", "One"}}}}},
        {"servers", {{{"key", "s1"}, {"address", sshd.host()}, {"port", sshd.port()}}}},
        {"tasks", {{{"name", "nap"}, {"cmds", {nap}}}}},
    };
    const Json credentials = {
        {"credentialListing",
         {{{"alias", "login"},
           {"type", "password"},
           {"username", sshd.user()},
           {"password", sshd.password()}}}},
        {"credentialMapping", {{"T1", {{"s1", "login"}}}}},
    };
    auto api = std::make_shared<ApiOverHttp>("stopper", "ua");
    api->set_user_token("tok");
    api->adopt_session_reply(reply, credentials);
    apiInstances.put("stopper", api);
    ASSERT_TRUE(start_http_server("127.0.0.1", 0));

    const std::string body = R"({"serverKey":"s1","taskKey":"nap","runMode":"command"})";
    std::thread caller([&] {
        exchange(http_server_port(),
                 "POST /api/callTask HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                 "Cookie: client_id=stopper; client_token=tok\r\n"
                 "Content-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
    });
    bool started = false;
    for (int i = 0; i < 300 && !started; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        started = !processes(nap).empty();
    }
    EXPECT_TRUE(started) << "the task did not start";

    std::promise<void> stopped;
    std::future<void> done = stopped.get_future();
    std::thread stopper([&] {
        stop_http_server();
        stopped.set_value();
    });
    // Bounded only so that a hang fails the test instead of the whole run.
    const bool returned = done.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "stop_http_server() waited for the task";
    if (!returned)
        sshd.kill_connections();
    stopper.join();
    caller.join();
    apiInstances.remove("stopper");
    // Without a terminal the command outlives its connection.
    for (pid_t pid : processes(nap))
        ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace tarvex
