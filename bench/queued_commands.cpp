// The shell's own cost of a queued command: 100 `true` queued at once as
// system input on an SSHClient's shell, until the shell is free again,
// against 100 execute_command round trips of `true`, in the same run. A
// task of the workspace queues its commands 10 ms apart, so its figure in
// bench/run pipeline is that pacing; this one shows what the shell takes
// per command without it. Usage: bench_queued_commands [host port user
// password]; without arguments it starts its own sshd.
#include "bench_server.h"
#include "sshutils/ssh_client.h"
#include "sshutils/ssh_connect.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>

namespace {

using BenchClock = std::chrono::steady_clock;
constexpr int kCommands = 100;
constexpr int kRounds = 3;

int run(const std::string& host, int port, const std::string& user, const std::string& password) {
    auto client = tarvex::SSHClient::create(tarvex::create_ssh_string(host, user, port), password);
    if (!client->running() || !client->tty_number()) {
        std::fprintf(stderr, "no shell: %s\n", client->message().c_str());
        return 1;
    }
    auto wait_free = [&] {
        while (!client->areAllTasksDone())
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        return BenchClock::now();
    };
    wait_free();
    double ours = std::numeric_limits<double>::infinity();
    double exec = ours;
    for (int round = 0; round < kRounds; ++round) {
        const auto t0 = BenchClock::now();
        for (int i = 0; i < kCommands; ++i)
            client->send_to_channel("true\n", false);
        const auto t1 = wait_free();
        for (int i = 0; i < kCommands; ++i)
            client->execute_command("true");
        const auto t2 = BenchClock::now();
        ours = std::min(ours, std::chrono::duration<double, std::milli>(t1 - t0).count() / kCommands);
        exec = std::min(exec, std::chrono::duration<double, std::milli>(t2 - t1).count() / kCommands);
    }
    std::printf("queued: ours %.2f ms, exec %.2f ms, ratio %.2f\n", ours, exec, ours / exec);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return tarvex::bench::run_on_server(argc, argv, run);
}
