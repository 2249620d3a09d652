// Idle cost: 50 connected, idle SSHClients for 10 s: CPU seconds used per
// second and resident memory added per client, against 50 idle OpenSSH
// `ssh -tt` sessions measured the same way.
#include "sshutils/ssh_client.h"
#include "sshutils/ssh_connect.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using BenchClock = std::chrono::steady_clock;
constexpr int kClients = 50;
constexpr auto kIdle = std::chrono::seconds(10);

// The number follows the six characters of the label; stod skips the blanks and stops before the
// unit. Gives 0 when there is no such line, as for a process that has exited.
double rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6));
    }
    return 0;
}

double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold blanks or a ')', so the split
    // starts after the last one.
    const auto close = text.rfind(')');
    std::vector<std::string> fields;
    std::string field;
    // Skipping ") " makes fields[0] the third field of the line, so field 14 is at index 14 - 3 =
    // 11. The last field is not stored, as no blank follows it.
    for (char c : text.substr(close + 2)) {
        if (c == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    // utime and stime are fields 14 and 15 of the whole line.
    return (std::stod(fields[11]) + std::stod(fields[12])) / sysconf(_SC_CLK_TCK);
}

}  // namespace

int main() {
    tarvex::test::TempHome home;
    tarvex::test::SshdFixture server;
    const pid_t self = getpid();
    const std::string target = tarvex::create_ssh_string(server.host(), server.user(), server.port());

    // Warm up libraries and allocator with one client first.
    { auto warm = tarvex::SSHClient::create(target, server.password()); }
    // Read after the warm-up client, so memory taken once per process is not charged to the 50
    // clients.
    const double rss0 = rss_kib(self);
    // Sized in advance: each thread assigns only its own element, so the openers need no lock.
    std::vector<std::shared_ptr<tarvex::SSHClient>> clients(kClients);
    {
        std::vector<std::thread> openers;
        for (int i = 0; i < kClients; ++i)
            openers.emplace_back([&, i] { clients[i] = tarvex::SSHClient::create(target, server.password()); });
        for (auto& t : openers)
            t.join();
    }
    // Start-up work must be over before the readings below, or its CPU time would count as idle
    // cost.
    for (auto& c : clients) {
        while (!c->areAllTasksDone())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double rss1 = rss_kib(self);
    const double cpu0 = cpu_seconds(self);
    const auto t0 = BenchClock::now();
    std::this_thread::sleep_for(kIdle);
    // Divides by the time that really passed, not the nominal 10 s: 0.5 CPU seconds over 10.0 s
    // gives 0.05.
    const double ours_cpu = (cpu_seconds(self) - cpu0) / std::chrono::duration<double>(BenchClock::now() - t0).count();
    const double ours_mib = (rss1 - rss0) / 1024.0 / kClients;
    clients.clear();

    // The peer: one ssh process per session.
    std::vector<pid_t> peers;
    const std::string key = server.key_path(tarvex::test::KeyKind::kEd25519).string();
    const std::string port = std::to_string(server.port());
    const std::string login = server.user() + "@" + server.host();
    int devnull_in[2];
    // Nothing is written to it and this process keeps the write end, so a session's read blocks
    // instead of meeting end of file, which would end its input.
    [[maybe_unused]] int rc = pipe(devnull_in);  // stays open: the sessions wait for input
    for (int i = 0; i < kClients; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(devnull_in[0], 0);
            freopen("/dev/null", "w", stdout);
            freopen("/dev/null", "w", stderr);
            execlp("ssh", "ssh", "-tt", "-q", "-o", "StrictHostKeyChecking=no", "-o",
                   "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-i", key.c_str(), "-p", port.c_str(),
                   login.c_str(), nullptr);
            _exit(127);
        }
        peers.push_back(pid);
    }
    // A fixed wait for the logins, whose CPU time then falls before the first reading.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    double peer_rss = 0, peer_cpu0 = 0;
    // Sums the whole resident size of each process, shared library pages included, while our
    // figure is growth over an already warm process.
    for (pid_t p : peers) {
        peer_rss += rss_kib(p);
        peer_cpu0 += cpu_seconds(p);
    }
    const auto t1 = BenchClock::now();
    std::this_thread::sleep_for(kIdle);
    double peer_cpu1 = 0;
    for (pid_t p : peers)
        peer_cpu1 += cpu_seconds(p);
    const double peer_cpu = (peer_cpu1 - peer_cpu0) / std::chrono::duration<double>(BenchClock::now() - t1).count();
    // Signals them all before waiting for the first, so they shut down side by side. They are
    // reaped only after the last reading, which needs their /proc entries.
    for (pid_t p : peers)
        kill(p, SIGTERM);
    for (pid_t p : peers)
        waitpid(p, nullptr, 0);
    const double peer_mib = peer_rss / 1024.0 / kClients;
    // CPU time comes in clock ticks, so idle peers can show none at all; the CPU ratio is then
    // printed as 0 instead of dividing by zero.
    std::printf("idle: ours %.4f CPU-s/s for %d clients, %.2f MiB/client; ssh %.4f CPU-s/s, %.2f MiB/client; "
                "ratio cpu %.2f, memory %.2f\n",
                ours_cpu, kClients, ours_mib, peer_cpu, peer_mib, peer_cpu > 0 ? ours_cpu / peer_cpu : 0.0,
                ours_mib / peer_mib);
    return 0;
}
