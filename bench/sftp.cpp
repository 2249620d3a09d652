// SFTP transfers through SSHClient::upload/download against OpenSSH's sftp
// and scp, the raw rate of one exec channel on the same connection (cat), and
// a repeated upload of an unchanged tree against rsync -a over ssh. Everything
// runs against one real sshd on 127.0.0.1 in the same run. Each figure is the
// median of a few rounds; the OpenSSH tools' connection set-up (an empty
// session of the same tool, timed in the same round) is subtracted from their
// times.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_timing.h"
#include "sshutils/ssh_channel.h"
#include "sshutils/ssh_client.h"
#include "sshutils/wakeup.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace {

using tarvex::bench::median;
using tarvex::bench::seconds_of;

namespace fs = std::filesystem;

constexpr std::size_t kBigSize = 200ull * 1024 * 1024;
constexpr int kRuns = 5;
constexpr int kSyncRuns = 5;
constexpr int kFolders = 50;
constexpr int kFilesPerFolder = 100;

// Runs each of `contenders` once per round; gives each one's times, round by
// round.
std::vector<std::vector<double>> round_robin(int rounds,
                                             const std::vector<std::function<void()>>& contenders) {
    std::vector<std::vector<double>> times(contenders.size());
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t i = 0; i < contenders.size(); ++i)
            times[i].push_back(seconds_of(contenders[i]));
    }
    return times;
}

// The median over rounds of `whole` less the `setup` timed in the same round:
// a set-up taken from another round (or a best of one against a best of the
// other) can be off by more than a transfer takes.
double median_less(const std::vector<double>& whole, const std::vector<double>& setup) {
    std::vector<double> rest;
    for (std::size_t i = 0; i < whole.size(); ++i)
        rest.push_back(std::max(whole[i] - setup[i], 1e-3));
    return median(rest);
}

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

void give_to(const fs::path& path, const std::string& user) {
    const passwd* pw = ::getpwnam(user.c_str());
    if (!pw)
        throw std::runtime_error("no user " + user);
    ::chown(path.c_str(), pw->pw_uid, pw->pw_gid);
    for (const auto& e : fs::recursive_directory_iterator(path))
        ::lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
}

double mib_per_s(std::size_t bytes, double secs) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0) / secs;
}

// Reads `cat <file>` to its end through one exec channel, waiting outside
// the connection's lock on the socket and the channel's Wakeup as the
// transfers do: the ceiling of anything read through the connection.
std::size_t raw_cat_down(const std::shared_ptr<tarvex::SshConnection>& conn, const std::string& file) {
    auto channel = tarvex::SshChannel::open_session(conn);
    const auto wake = std::make_shared<tarvex::Wakeup>();
    {
        tarvex::SshConnection::Lock lk(*conn, wake.get());
        channel->watch(lk, wake);
    }
    channel->request([&](ssh_channel c) { return ssh_channel_request_exec(c, ("cat " + file).c_str()); },
                     "exec failed");
    tarvex::SshConnection::Pump pump(*conn);
    std::vector<char> buf(1024 * 1024);
    std::size_t total = 0;
    for (;;) {
        int n = 0;
        bool eof;
        {
            tarvex::SshConnection::Lock lk(*conn, wake.get());
            ssh_channel c = channel->get(lk);
            // Everything that has come, in one hold.
            for (;;) {
                const int r =
                    ssh_channel_read_nonblocking(c, buf.data(), static_cast<uint32_t>(buf.size()), 0);
                if (r <= 0) {
                    if (n == 0)
                        n = r;
                    break;
                }
                n += r;
            }
            eof = ssh_channel_is_eof(c);
        }
        if (n > 0) {
            total += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 || eof)
            break;
        conn->wait_for(*wake, std::chrono::milliseconds(200));
    }
    return total;
}

// Writes `bytes` into `cat > <file>` through one exec channel and waits until
// the remote cat has ended, so that, like an upload, the figure counts the
// file written and closed on the server, not only the bytes handed to the
// channel.
void raw_cat_up(const std::shared_ptr<tarvex::SshConnection>& conn, std::size_t bytes,
                const std::string& file) {
    auto channel = tarvex::SshChannel::open_session(conn);
    {
        tarvex::SshConnection::Lock lk(*conn);
        if (ssh_channel_request_exec(channel->get(lk), ("cat > " + file).c_str()) != SSH_OK)
            throw std::runtime_error("exec failed");
    }
    std::vector<char> buf(128 * 1024, 'x');
    std::size_t sent = 0;
    while (sent < bytes) {
        tarvex::SshConnection::Lock lk(*conn);
        const int n = ssh_channel_write(channel->get(lk), buf.data(),
                                        static_cast<uint32_t>(std::min(buf.size(), bytes - sent)));
        if (n < 0)
            throw std::runtime_error("write failed");
        sent += static_cast<std::size_t>(n);
    }
    {
        tarvex::SshConnection::Lock lk(*conn);
        ssh_channel_send_eof(channel->get(lk));
    }
    for (;;) {
        {
            tarvex::SshConnection::Lock lk(*conn);
            ssh_channel c = channel->get(lk);
            char sink[256];
            while (ssh_channel_read_nonblocking(c, sink, sizeof sink, 0) > 0) {
            }
            if (ssh_channel_is_eof(c) || ssh_channel_is_closed(c))
                break;
        }
        conn->wait_readable(std::chrono::milliseconds(1));
    }
}

}  // namespace

int main() try {
    tarvex::test::SshdFixture sshd;
    tarvex::test::TempHome home;
    tarvex::test::TempDir work("/tmp", "tx-bench-");
    const fs::path local = work.path() / "local";
    const fs::path remote = work.path() / "remote";
    fs::create_directories(local);
    fs::create_directories(remote);
    ::chmod(work.path().c_str(), 0755);

    std::cout << "preparing a 200 MiB file and a tree of " << kFolders * kFilesPerFolder << " files"
              << std::endl;
    const fs::path big = local / "big.bin";
    {
        std::vector<std::uint64_t> block(1024 * 1024 / 8);
        std::mt19937_64 rng(42);
        std::ofstream out(big, std::ios::binary);
        for (std::size_t done = 0; done < kBigSize; done += block.size() * 8) {
            for (auto& v : block)
                v = rng();
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(block.size() * 8));
        }
    }
    const fs::path tree = local / "tree";
    {
        std::mt19937 rng(7);
        for (int d = 0; d < kFolders; ++d) {
            const fs::path folder = tree / ("d" + std::to_string(d));
            fs::create_directories(folder);
            for (int f = 0; f < kFilesPerFolder; ++f)
                std::ofstream(folder / ("f" + std::to_string(f) + ".txt"))
                    << std::string(200 + rng() % 1800, 'a' + f % 26);
        }
    }
    give_to(remote, sshd.user());

    const std::string target = sshd.user() + "@" + sshd.host();
    const std::string port = std::to_string(sshd.port());
    // The OpenSSH tools log in with the account's key (sftp's batch mode
    // allows no password); the login method does not change the transfer.
    const std::string ssh_opts =
        "-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o IdentitiesOnly=yes "
        "-i " +
        sshd.key_path(tarvex::test::KeyKind::kEd25519).string();
    const std::string sshpass;

    auto client = tarvex::SSHClient::create("ssh://" + target + ":" + port, sshd.password());
    if (!client->client())
        throw std::runtime_error("connect: " + client->message());
    for (int i = 0; i < 50 && !client->areAllTasksDone(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

    // Uploads, then downloads, then the unchanged tree. The contenders of
    // each take turns, round by round, so that a burst of load elsewhere on
    // the machine hits all of them alike.
    const std::string up_dir = (remote / "up").string();
    fs::create_directories(up_dir);
    give_to(up_dir, sshd.user());
    const fs::path batch = work.path() / "batch";
    auto sftp_batch = [&](const std::string& line) {
        std::ofstream(batch) << line << "\n";
        run(sshpass + "sftp -q -b " + batch.string() + " -P " + port + " " + ssh_opts + " " + target +
            " >/dev/null");
    };
    auto scp = [&](const std::string& from, const std::string& to) {
        run(sshpass + "scp -q -P " + port + " " + ssh_opts + " " + from + " " + to);
    };
    auto conn = client->client();
    const std::string remote_big = up_dir + "/big.bin";
    const fs::path down = local / "down";
    const std::string ours_tree = (remote / "ours").string();
    const std::string rsync_tree = (remote / "rsync").string();
    auto ours_sync = [&] {
        auto r = client->upload(tree.string(), ours_tree);
        if (r.errinfo)
            throw std::runtime_error("sync: " + *r.errinfo);
        return r.count.value_or(0);
    };
    const std::string rsync_cmd = "rsync -a -e '" + sshpass + "ssh -p " + port + " " + ssh_opts + "' " +
                                  tree.string() + " " + target + ":" + rsync_tree + "/";

    // The OpenSSH tools' own connection set-up is timed in the same rounds as
    // their transfers and subtracted (ours is connected already): a set-up
    // timed apart, under other load, can be off by more than a transfer.
    const auto sftp_pwd = [&] { sftp_batch("pwd"); };
    const auto ssh_true = [&] { run(sshpass + "ssh -p " + port + " " + ssh_opts + " " + target + " true"); };

    const auto up =
        round_robin(kRuns, {
                               [&] {
                                   auto r = client->upload(big.string(), up_dir);
                                   if (r.errinfo || r.size != static_cast<std::int64_t>(kBigSize))
                                       throw std::runtime_error("upload: " + r.errinfo.value_or("short"));
                               },
                               [&] { sftp_batch("put " + big.string() + " " + up_dir + "/sftp.bin"); },
                               [&] { scp(big.string(), target + ":" + up_dir + "/scp.bin"); },
                               [&] { raw_cat_up(conn, kBigSize, up_dir + "/raw.bin"); },
                               sftp_pwd,
                               ssh_true,
                           });
    const double ours_up = median(up[0]), sftp_up = median_less(up[1], up[4]),
                 scp_up = median_less(up[2], up[5]), raw_up = median(up[3]);

    std::size_t raw_bytes = 0;
    const auto dn =
        round_robin(kRuns, {
                               [&] {
                                   auto r = client->download(remote_big, down.string());
                                   if (r.errinfo || r.size != static_cast<std::int64_t>(kBigSize))
                                       throw std::runtime_error("download: " + r.errinfo.value_or("short"));
                               },
                               [&] { sftp_batch("get " + remote_big + " " + (local / "sftp.bin").string()); },
                               [&] { scp(target + ":" + remote_big, (local / "scp.bin").string()); },
                               [&] { raw_bytes = raw_cat_down(conn, remote_big); },
                               sftp_pwd,
                               ssh_true,
                               [&] {
                                   run(sshpass + "ssh -p " + port + " " + ssh_opts + " " + target + " cat " +
                                       remote_big + " >/dev/null");
                               },
                           });
    const double ours_down = median(dn[0]), sftp_down = median_less(dn[1], dn[4]),
                 scp_down = median_less(dn[2], dn[5]), raw_down = median(dn[3]),
                 ssh_cat_down = median_less(dn[6], dn[5]);
    if (raw_bytes != kBigSize)
        throw std::runtime_error("cat read " + std::to_string(raw_bytes));

    const auto first_count = ours_sync();
    run(rsync_cmd);
    std::int64_t repeat_count = -1;
    // rsync's own ssh set-up is taken in the same rounds: subtracted from a
    // set-up timed minutes earlier, under other load, it can leave nothing.
    const auto sync = round_robin(kSyncRuns, {
                                                 [&] { repeat_count = ours_sync(); },
                                                 [&] { run(rsync_cmd); },
                                                 ssh_true,
                                             });
    const double ours_sync_s = median(sync[0]);
    const double rsync_raw = median(sync[1]);
    const double rsync_s = median_less(sync[1], sync[2]);

    const auto mb = [](double secs) { return mib_per_s(kBigSize, secs); };
    std::printf(
        "medians of %d rounds (%d for the tree); set-up subtracted round by round: sftp %.3f / %.3f s, "
        "ssh %.3f / %.3f / %.3f s\n",
        kRuns, kSyncRuns, median(up[4]), median(dn[4]), median(up[5]), median(dn[5]), median(sync[2]));
    std::printf("upload MiB/s: ours %.1f, sftp %.1f, scp %.1f, raw channel (cat > file) %.1f\n", mb(ours_up),
                mb(sftp_up), mb(scp_up), mb(raw_up));
    std::printf("download MiB/s: ours %.1f, sftp %.1f, scp %.1f, raw channel (cat file) %.1f\n",
                mb(ours_down), mb(sftp_down), mb(scp_down), mb(raw_down));
    std::printf(
        "tree: first upload copied %lld files, repeat copied %lld; rsync %.3f s with its ssh set-up\n",
        static_cast<long long>(first_count), static_cast<long long>(repeat_count), rsync_raw);
    std::printf("sftp-up: ours %.1f, sftp %.1f, ratio %.2f, of-channel %.2f\n", mb(ours_up), mb(sftp_up),
                mb(ours_up) / mb(sftp_up), mb(ours_up) / mb(raw_up));
    std::printf("sftp-down: ours %.1f, sftp %.1f, ratio %.2f, of-channel %.2f\n", mb(ours_down),
                mb(sftp_down), mb(ours_down) / mb(sftp_down), mb(ours_down) / mb(raw_down));
    std::printf("download-vs-scp: ours %.1f, scp %.1f, ratio %.2f\n", mb(ours_down), mb(scp_down),
                mb(ours_down) / mb(scp_down));
    std::printf("upload-vs-scp: ours %.1f, scp %.1f, ratio %.2f\n", mb(ours_up), mb(scp_up),
                mb(ours_up) / mb(scp_up));
    std::printf("raw-channel-down: ours (cat file) %.1f, ssh host cat %.1f, ratio %.2f\n", mb(raw_down),
                mb(ssh_cat_down), mb(raw_down) / mb(ssh_cat_down));
    std::printf("sync-unchanged: ours %.3f, rsync %.3f, ratio %.2f\n", ours_sync_s, rsync_s,
                ours_sync_s / rsync_s);
    return 0;
} catch (const std::exception& e) {
    std::cerr << "sftp_bench: " << e.what() << std::endl;
    return 1;
}
