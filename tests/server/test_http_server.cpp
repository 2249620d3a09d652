// What the listening server leaves to programs that we start.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "server/http_routes.h"
#include "server/http_server.h"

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

}  // namespace
}  // namespace tarvex
