// Typing latency: time from send_to_channel of one typed character to its
// echo in onChannelData, median over 200 characters, against OpenSSH's
// `ssh -tt` with the same keystrokes written to its standard input.
#include "sshutils/ssh_client.h"
#include "sshutils/ssh_connect.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace {

using BenchClock = std::chrono::steady_clock;
constexpr int kKeys = 200;

// Counts echoed characters: onChannelData adds to the total under the mutex and wakes wait_seen,
// where the timing loop waits. An 'a' in a prompt counts too, so callers compare with a fresh
// total, not with the number of keys sent.
class EchoClient : public tarvex::SSHClient {
  public:
    using SSHClient::SSHClient;
    void onChannelData(std::string_view bytes) override {
        std::lock_guard lk(mu_);
        seen_ += std::count(bytes.begin(), bytes.end(), 'a');
        changed_.notify_all();
    }
    long seen() {
        std::lock_guard lk(mu_);
        return seen_;
    }
    // Returns at once when the total is already n or more, and otherwise blocks with no time
    // limit.
    void wait_seen(long n) {
        std::unique_lock lk(mu_);
        changed_.wait(lk, [&] { return seen_ >= n; });
    }

  private:
    std::mutex mu_;
    std::condition_variable changed_;
    long seen_ = 0;
};

// Takes a copy to sort and needs at least one value. An even count gives the upper middle one: of
// 200 values, index 100, the 101st smallest.
double median_ms(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double ours(const tarvex::test::SshdFixture& server) {
    auto client = tarvex::SSHClient::create<EchoClient>(
        tarvex::create_ssh_string(server.host(), server.user(), server.port()), server.password());
    while (!client->areAllTasksDone())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<double> times;
    long expect = client->seen();
    for (int i = 0; i < kKeys; ++i) {
        // True at keys 50, 100 and 150, so the typed line stays at 50 characters or fewer. The
        // pause and the new total keep the redraw out of the next sample.
        if (i % 50 == 0 && i) {
            client->send_to_channel("\x15");  // clear the line between runs
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            expect = client->seen();
        }
        const auto t0 = BenchClock::now();
        client->send_to_channel("a");
        client->wait_seen(++expect);
        times.push_back(std::chrono::duration<double, std::milli>(BenchClock::now() - t0).count());
        // Takes in any extra 'a' that came with the echo. With 7 seen the wait was for 8; if 9
        // arrived, the next wait must be for 10, or it would return before its own echo.
        expect = client->seen();
    }
    return median_ms(times);
}

double peer(const tarvex::test::SshdFixture& server) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        // ssh must not hold the write end of its own input, or the parent closing its copy would
        // not give it end of file.
        close(in[1]);
        close(out[0]);
        const std::string key = server.key_path(tarvex::test::KeyKind::kEd25519).string();
        const std::string port = std::to_string(server.port());
        const std::string target = server.user() + "@" + server.host();
        execlp("ssh", "ssh", "-tt", "-q", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
               "-o", "BatchMode=yes", "-i", key.c_str(), "-p", port.c_str(), target.c_str(), nullptr);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    char buf[4096];
    // `ms` is the silence to wait for, not a total: each chunk read starts the wait again. End of
    // file or a read error ends it early.
    auto read_for = [&](int ms) {
        long a = 0;
        pollfd p{out[0], POLLIN, 0};
        while (poll(&p, 1, ms) > 0) {
            const ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0)
                break;
            a += std::count(buf, buf + n, 'a');
        }
        return a;
    };
    read_for(1500);  // login and first prompt
    std::vector<double> times;
    for (int i = 0; i < kKeys; ++i) {
        if (i % 50 == 0 && i) {
            [[maybe_unused]] auto w = write(in[1], "\x15", 1);
            read_for(50);
        }
        const auto t0 = BenchClock::now();
        [[maybe_unused]] auto w = write(in[1], "a", 1);
        long got = 0;
        while (got == 0) {
            const ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0)
                break;
            got += std::count(buf, buf + n, 'a');
        }
        times.push_back(std::chrono::duration<double, std::milli>(BenchClock::now() - t0).count());
    }
    // The literal is in two parts because the e of "exit" would otherwise be read as one more hex
    // digit of the escape. Six bytes: one control character, four letters, one newline.
    [[maybe_unused]] auto w = write(in[1], "\x15" "exit\n", 6);
    close(in[1]);
    read_for(500);
    // The child is not reaped until waitpid, so the pid is still its own even if ssh has already
    // exited.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(out[0]);
    return median_ms(times);
}

}  // namespace

int main() {
    tarvex::test::TempHome home;
    tarvex::test::SshdFixture server;
    const double ours_ms = ours(server);
    const double ssh_ms = peer(server);
    std::printf("echo: ours %.3f ms, ssh %.3f ms, ratio %.2f\n", ours_ms, ssh_ms, ours_ms / ssh_ms);
    return 0;
}
