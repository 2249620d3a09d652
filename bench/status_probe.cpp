// The cost of one shell status decision: a listing of the shell's terminal
// through the connection's status probe (an open exec channel) against the
// exec listing (`ps -ef | grep`, one exec request each), on the same shell in
// the same run. Usage: bench_status_probe [host port user password]; without
// arguments it starts its own sshd. bench/pipeline.py runs it against its
// servers and quotes the probe's median.
#include "sshutils/status_probe.h"
#include "bench_server.h"
#include "sshutils/remote_exec.h"
#include "sshutils/ssh_client.h"
#include "sshutils/ssh_connect.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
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

}  // namespace

int main(int argc, char** argv) {
    return tarvex::bench::run_on_server(argc, argv, run);
}
