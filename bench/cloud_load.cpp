// bench_cloud_load: the load generator of bench/cloud.py (run by it, not
// alone). Open-loop HTTP/1.1 load at a fixed offered rate over keep-alive
// connections, on one thread with ppoll(), so the figures are the server's
// and not a client's scheduler or interpreter lock.
//
//   bench_cloud_load PORT TOKEN SECONDS CLIENTS RATE
//
// Each client sends its n-th request at start + its offset + n * interval
// (or, when the server is late, as soon as the previous reply is in) and
// alternates POST /txapi/user/test with a team data write. A latency counts
// from the scheduled time, so a stall is not hidden by the sender waiting.
// Prints one line: "p50 <ms> p99 <ms> rate <req/s> errors <n> read_p99 <ms>
// write_p99 <ms>" (the last two: the session loads and the writes alone).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Client {
    int fd = -1;
    int index = 0;
    long sent = 0;      // requests started
    bool busy = false;  // a request is in flight
    Clock::time_point scheduled;
    std::string out;  // bytes not yet written
    std::string in;   // bytes of the reply read so far
};

int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

std::string request_for(const Client& client, int port, const std::string& token) {
    std::string path = "/txapi/user/test", body = "{}";
    if (client.sent % 2 == 1) {
        path = "/txapi/user/servers";
        body = "{\"servers\":[{\"key\":\"s" + std::to_string(client.index % 10) + "\",\"address\":\"10.0.0." +
               std::to_string(client.index) + "\"}]}";
    }
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nAuthorization: Bearer " + token +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Whether `in` holds one whole reply; sets `ok` from its status and body.
bool reply_complete(const std::string& in, bool& ok) {
    const std::size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos)
        return false;
    std::size_t length = 0;
    std::string head = in.substr(0, end);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::size_t at = head.find("content-length:");
    if (at != std::string::npos)
        length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
    if (in.size() < end + 4 + length)
        return false;
    ok = in.compare(0, 12, "HTTP/1.1 200") == 0 && in.find("errinfo", end) == std::string::npos;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: bench_cloud_load PORT TOKEN SECONDS CLIENTS RATE\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const std::string token = argv[2];
    const double seconds = std::atof(argv[3]);
    const int count = std::atoi(argv[4]);
    const double rate = std::atof(argv[5]);
    const auto interval = std::chrono::duration<double>(count / rate);  // one client's share

    std::vector<Client> clients(static_cast<std::size_t>(count));
    const Clock::time_point start = Clock::now() + std::chrono::milliseconds(200);
    const Clock::time_point end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (int i = 0; i < count; ++i) {
        clients[i].fd = connect_to(port);
        clients[i].index = i;
        clients[i].scheduled =
            start + std::chrono::duration_cast<Clock::duration>(interval * (static_cast<double>(i) / count));
    }
    std::vector<double> latencies, reads, writes;
    latencies.reserve(static_cast<std::size_t>(seconds * rate * 1.1) + 16);
    long errors = 0;
    std::vector<pollfd> fds(clients.size());
    char chunk[65536];

    for (;;) {
        const Clock::time_point now = Clock::now();
        bool any_left = false;
        Clock::time_point next_due = end;
        for (Client& c : clients) {
            if (!c.busy && c.scheduled < end && now < end) {
                if (c.scheduled <= now) {
                    c.out = request_for(c, port, token);
                    c.in.clear();
                    c.busy = true;
                    ++c.sent;
                } else {
                    next_due = std::min(next_due, c.scheduled);
                }
            }
            any_left = any_left || c.busy || (c.scheduled < end && now < end);
        }
        if (!any_left)
            break;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            fds[i].fd = clients[i].busy ? clients[i].fd : -1;
            fds[i].events = static_cast<short>(clients[i].out.empty() ? POLLIN : (POLLIN | POLLOUT));
            fds[i].revents = 0;
        }
        // Sleeps to the next due request to the nanosecond: poll()'s whole
        // milliseconds round the last one down to 0, and at 1,000 req/s the
        // next one is always less than 1 ms away, so the sender spun and took
        // a core from the server it measures.
        const auto wait = std::clamp<Clock::duration>(next_due - Clock::now(), Clock::duration::zero(),
                                                      std::chrono::milliseconds(100));
        const auto whole = std::chrono::duration_cast<std::chrono::seconds>(wait);
        const timespec timeout{static_cast<time_t>(whole.count()),
                               static_cast<long>(std::chrono::nanoseconds(wait - whole).count())};
        ::ppoll(fds.data(), fds.size(), &timeout, nullptr);
        for (std::size_t i = 0; i < clients.size(); ++i) {
            Client& c = clients[i];
            if (!c.busy || fds[i].revents == 0)
                continue;
            if (!c.out.empty() && (fds[i].revents & POLLOUT)) {
                const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
                if (n > 0)
                    c.out.erase(0, static_cast<std::size_t>(n));
            }
            bool done = false, ok = false;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
                if (n > 0) {
                    c.in.append(chunk, static_cast<std::size_t>(n));
                    done = reply_complete(c.in, ok);
                } else {
                    done = true;  // the server closed: count it and reconnect
                    ::close(c.fd);
                    c.fd = connect_to(port);
                }
            }
            if (done) {
                const Clock::time_point finished = Clock::now();
                const double ms = std::chrono::duration<double, std::milli>(finished - c.scheduled).count();
                latencies.push_back(ms);
                (c.sent % 2 == 1 ? reads : writes).push_back(ms);  // `sent` counts this one
                if (!ok)
                    ++errors;
                c.busy = false;
                c.scheduled += std::chrono::duration_cast<Clock::duration>(interval);
            }
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (Client& c : clients)
        ::close(c.fd);
    auto at = [](std::vector<double>& values, double q) {
        std::sort(values.begin(), values.end());
        return values.empty()
                   ? 0.0
                   : values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))];
    };
    std::printf("p50 %.2f p99 %.2f rate %.1f errors %ld read_p99 %.2f write_p99 %.2f\n", at(latencies, 0.5),
                at(latencies, 0.99), latencies.size() / elapsed, errors, at(reads, 0.99), at(writes, 0.99));
    return 0;
}
