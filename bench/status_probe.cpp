// The cost of one shell status decision: a listing of the shell's terminal
// through the connection's status probe (an open exec channel) against the
// exec listing (`ps -ef | grep`, one exec request each), on the same shell in
// the same run. Usage: bench_status_probe [host port user password]; without
// arguments it starts its own sshd. bench/pipeline.py runs it against its
// servers and quotes the probe's median (the first line).
//
// Then, on its own sshd only, the decision as the read loop asks for it (only
// whether the terminal holds more than the baseline) with 100 and with 5,000
// idle processes on the machine: on a busy shell, which the probe decides
// from the shell, its foreground group and its children, and on a shell at
// its prompt, which still needs the walk over every process.
#include "sshutils/status_probe.h"
#include "bench_server.h"
#include "sshutils/remote_exec.h"
#include "sshutils/ssh_client.h"
#include "sshutils/ssh_connect.h"
#include "support/idle_processes.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using BenchClock = std::chrono::steady_clock;

template <class F>
double median_ms(int rounds, F&& once) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = BenchClock::now();
        once();
        times.push_back(std::chrono::duration<double, std::milli>(BenchClock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

int run(const std::string& host, int port, const std::string& user, const std::string& password) {
    auto client = tarvex::SSHClient::create(tarvex::create_ssh_string(host, user, port), password);
    if (!client->running() || !client->tty_number()) {
        std::fprintf(stderr, "no shell: %s\n", client->message().c_str());
        return 1;
    }
    const std::string tty = *client->tty_number();
    auto conn = client->client();
    tarvex::StatusProbe probe(conn);
    std::size_t lines = 0;
    if (!probe.list(tty)) {
        std::fprintf(stderr, "the status probe cannot run on this server\n");
        return 1;
    }
    const double ours = median_ms(200, [&] { lines = probe.list(tty)->size(); });
    // A name that is no terminal is answered without a walk over /proc: the
    // round trip alone.
    const double trip = median_ms(200, [&] { probe.list("pts/999999"); });
    const double exec = median_ms(20, [&] { lines = tarvex::get_ps(conn, tty).size(); });
    std::printf(
        "decision: probe %.2f ms (round trip alone %.2f ms), exec listing %.2f ms (%zu lines), "
        "ratio %.3f\n",
        ours, trip, exec, lines, ours / exec);
    return 0;
}

// Medians of the read loop's decision on a busy and on an idle shell, beside
// `crowd` extra idle processes, with the exec listing of the same shells.
void decide_beside(int crowd, tarvex::SSHClient& idle_shell, tarvex::SSHClient& busy_shell) {
    tarvex::test::IdleProcesses extra(crowd);
    const auto decide = [](tarvex::SSHClient& shell, tarvex::StatusProbe& probe, bool& busy) {
        const std::size_t baseline = shell.ps_list().size();
        busy = probe.list(*shell.tty_number(), baseline)->size() > baseline;
    };
    tarvex::StatusProbe idle_probe(idle_shell.client());
    tarvex::StatusProbe busy_probe(busy_shell.client());
    bool idle_busy = false;
    bool busy_busy = false;
    // The first listing of a terminal walks every process: it finds the shell.
    idle_probe.list(*idle_shell.tty_number());
    busy_probe.list(*busy_shell.tty_number());
    const double busy_ms = median_ms(200, [&] { decide(busy_shell, busy_probe, busy_busy); });
    const double idle_ms = median_ms(50, [&] { decide(idle_shell, idle_probe, idle_busy); });
    const double exec_ms =
        median_ms(10, [&] { tarvex::get_ps(busy_shell.client(), *busy_shell.tty_number()); });
    std::printf(
        "decision beside %d idle processes: busy shell %.2f ms (%s), shell at its prompt %.2f ms (%s), "
        "exec listing %.2f ms; busy/exec ratio %.3f\n",
        crowd, busy_ms, busy_busy ? "busy" : "NOT BUSY", idle_ms, idle_busy ? "BUSY" : "idle", exec_ms,
        busy_ms / exec_ms);
}

int run_crowded(const std::string& host, int port, const std::string& user, const std::string& password) {
    const std::string address = tarvex::create_ssh_string(host, user, port);
    auto idle_shell = tarvex::SSHClient::create(address, password);
    auto busy_shell = tarvex::SSHClient::create(address, password);
    if (!idle_shell->tty_number() || !busy_shell->tty_number()) {
        std::fprintf(stderr, "no shell\n");
        return 1;
    }
    busy_shell->send_to_channel("sleep 3600\n", false);
    while (busy_shell->channel_available())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const int crowd : {100, 5000})
        decide_beside(crowd, *idle_shell, *busy_shell);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int rc = tarvex::bench::run_on_server(argc, argv, run);
    if (rc != 0 || argc == 5)
        return rc;
    return tarvex::bench::run_on_server(1, argv, run_crowded);
}
