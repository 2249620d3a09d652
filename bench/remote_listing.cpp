// Listing one remote folder of 5,000 entries through SSHClient::getServerFiles
// (its own SFTP session each time, entries sorted, nodes built) against
// OpenSSH's `sftp -b` with `ls -l` on the same folder, against one real sshd
// on 127.0.0.1 in the same run. sftp's own connection set-up (a `pwd` batch
// timed in the same round) is subtracted; ours is connected already. The
// last line gives the median times and their ratio.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_timing.h"
#include "sshutils/ssh_client.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace {

using tarvex::bench::median;
using tarvex::bench::seconds_of;

namespace fs = std::filesystem;

constexpr int kEntries = 5000;
constexpr int kRounds = 7;

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

}  // namespace

int main() try {
    tarvex::test::SshdFixture sshd;
    tarvex::test::TempHome home;
    tarvex::test::TempDir work("/tmp", "tx-bench-ls-");
    ::chmod(work.path().c_str(), 0755);
    const fs::path folder = work.path() / "many";
    fs::create_directories(folder);
    for (int i = 0; i < kEntries; ++i) {
        if (i % 10 == 0)
            fs::create_directory(folder / ("Dir" + std::to_string(i)));
        else
            std::ofstream(folder / ("file" + std::to_string(i) + ".txt")) << i;
    }

    const std::string target = sshd.user() + "@" + sshd.host();
    const std::string port = std::to_string(sshd.port());
    const std::string ssh_opts =
        "-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o IdentitiesOnly=yes "
        "-i " +
        sshd.key_path(tarvex::test::KeyKind::kEd25519).string();
    const fs::path batch = work.path() / "batch";
    auto sftp_batch = [&](const std::string& line) {
        std::ofstream(batch) << line << "\n";
        run("sftp -q -b " + batch.string() + " -P " + port + " " + ssh_opts + " " + target + " >/dev/null");
    };

    auto client = tarvex::SSHClient::create("ssh://" + target + ":" + port, sshd.password());
    if (!client->client())
        throw std::runtime_error("connect: " + client->message());
    for (int i = 0; i < 50 && !client->areAllTasksDone(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

    std::vector<double> ours, sftp;
    std::size_t listed = 0;
    for (int r = 0; r < kRounds; ++r) {
        ours.push_back(seconds_of([&] {
            const auto result = client->getServerFiles(folder.string());
            if (result.contains("errinfo"))
                throw std::runtime_error("list: " + result["errinfo"].get<std::string>());
            listed = result["fileList"].size();
        }));
        const double whole = seconds_of([&] { sftp_batch("ls -l " + folder.string()); });
        const double setup = seconds_of([&] { sftp_batch("pwd"); });
        sftp.push_back(std::max(whole - setup, 1e-3));
    }
    const double o = median(ours), s = median(sftp);
    std::printf("listed %zu entries\n", listed);
    std::printf("remote listing: ours %.3f, sftp %.3f, ratio %.2f\n", o, s, o / s);
    return 0;
} catch (const std::exception& e) {
    std::cerr << "remote_listing: " << e.what() << std::endl;
    return 1;
}
