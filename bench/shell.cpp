// Shell output throughput: `head -c 50000000 /dev/zero | base64` through an
// SSHClient's interactive shell (bytes counted in onChannelData) against
// OpenSSH's `ssh -tt` running the same command into /dev/null.
#include "sshutils/ssh_client.h"
#include "sshutils/ssh_connect.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

using BenchClock = std::chrono::steady_clock;
// Base64 turns every 3 bytes into 4 characters, so 50,000,000 bytes become 66,666,668 characters
// before line breaks.
constexpr const char* kCommand = "head -c 50000000 /dev/zero | base64";
// Must equal what the shell prints for `echo BENCH-$((1))-END`. The typed line holds `$((1))`
// instead of `1`, so the terminal's echo of the command cannot end the count early.
constexpr std::string_view kMarker = "BENCH-1-END";

class CountingClient : public tarvex::SSHClient {
  public:
    using SSHClient::SSHClient;
    void onChannelData(std::string_view bytes) override {
        std::lock_guard lk(mu_);
        if (counting_)
            bytes_ += bytes.size();
        // Carrying the tail over from call to call finds a marker split between chunks, such as
        // `BENCH-` and then `1-END`.
        tail_ = (tail_ + std::string(bytes));
        if (tail_.size() > 64)
            tail_.erase(0, tail_.size() - 64);
        if (counting_ && tail_.find(kMarker) != std::string::npos) {
            counting_ = false;
            // Stamped here rather than in wait_done(), so the time the waiting thread takes to
            // wake is not measured.
            end_ = BenchClock::now();
            done_.notify_all();
        }
    }
    // Call before sending the command: until counting_ is set, bytes are not counted and
    // wait_done() returns at once. Clearing the tail keeps the last round's marker from ending
    // this one.
    void start() {
        std::lock_guard lk(mu_);
        bytes_ = 0;
        tail_.clear();
        counting_ = true;
    }
    std::pair<std::size_t, BenchClock::time_point> wait_done() {
        std::unique_lock lk(mu_);
        done_.wait(lk, [&] { return !counting_; });
        return {bytes_, end_};
    }

  private:
    std::mutex mu_;
    std::condition_variable done_;
    bool counting_ = false;
    std::size_t bytes_ = 0;
    std::string tail_;
    BenchClock::time_point end_;
};

double run_ssh(const tarvex::test::SshdFixture& server, const std::string& command) {
    // -tt forces a remote terminal although stdin is /dev/null. The single quotes keep the pipe in
    // `command` for the remote shell, so `command` itself must hold none.
    const std::string line = "ssh -tt -q -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -i " +
                             server.key_path(tarvex::test::KeyKind::kEd25519).string() + " -p " +
                             std::to_string(server.port()) + " " + server.user() + "@" + server.host() + " '" +
                             command + "' </dev/null >/dev/null 2>&1";
    const auto t0 = BenchClock::now();
    if (std::system(line.c_str()) != 0)
        std::fprintf(stderr, "ssh failed: %s\n", line.c_str());
    return std::chrono::duration<double>(BenchClock::now() - t0).count();
}

}  // namespace

int main() {
    tarvex::test::TempHome home;
    tarvex::test::SshdFixture server;
    auto client = tarvex::SSHClient::create<CountingClient>(
        tarvex::create_ssh_string(server.host(), server.user(), server.port()), server.password());
    if (!client->running()) {
        std::fprintf(stderr, "connect failed: %s\n", client->message().c_str());
        return 1;
    }
    while (!client->areAllTasksDone())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    constexpr double kMiB = 1024.0 * 1024.0;
    double ours_best = 0, ssh_best = 0;
    for (int round = 0; round < 2; ++round) {
        client->start();
        const auto t0 = BenchClock::now();
        client->send_to_channel(std::string(kCommand) + "; echo BENCH-$((1))-END\n", false);
        const auto [bytes, end] = client->wait_done();
        const double ours_s = std::chrono::duration<double>(end - t0).count();
        const double setup_s = run_ssh(server, "true");
        // Our client is already connected, so ssh's connection time is taken off: 1.50 s less a
        // 0.20 s set-up counts as 1.30 s. The floor keeps the divisor below positive.
        const double ssh_s = std::max(run_ssh(server, kCommand) - setup_s, 1e-6);
        const double ours = bytes / ours_s / kMiB;
        // ssh's output goes to /dev/null uncounted, so our byte count for the same command stands
        // in for it.
        const double ssh = bytes / ssh_s / kMiB;
        std::printf("round %d: %zu bytes; ours %.2f s, ssh %.2f s (setup %.2f s subtracted)\n", round + 1, bytes,
                    ours_s, ssh_s, setup_s);
        // Each side keeps its own best, so the final ratio may pair different rounds.
        ours_best = std::max(ours_best, ours);
        ssh_best = std::max(ssh_best, ssh);
        while (!client->areAllTasksDone())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("shell: ours %.1f, ssh %.1f, ratio %.2f\n", ours_best, ssh_best, ours_best / ssh_best);
    return 0;
}
