// The whole Docker tree of a server with 50 containers, 50 images and 5
// compose projects through SSHClient::dockerGetWholeTree (prefixes known, so
// the version and three listings, each an exec request of its own on the
// open connection, and the nodes built) against the same three
// `docker ... --format=json` listings run by OpenSSH's `ssh` over a
// connection it keeps open (ControlMaster), against one real sshd and one
// real Docker engine on this machine, in the same run. The last line gives
// the median times and their ratio.

#include <sys/stat.h>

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
#include "support/docker_engine.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"

namespace {

using tarvex::bench::median;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kContainers = 50;
constexpr int kImages = 50;
constexpr int kProjects = 5;
constexpr int kRounds = 9;

double ms_of(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

}  // namespace

int main() try {
    tarvex::test::DockerEngine engine;
    std::printf("engine answered after %lld ms\n", static_cast<long long>(engine.start_time().count()));
    const std::string image = engine.busybox_image();
    for (int i = 0; i < kImages - 1; ++i)
        engine.docker({"tag", image, "tx-bench-" + std::to_string(i) + ":1"});
    for (int i = 0; i < kContainers - kProjects; ++i)
        engine.docker({"create", "--name", "c" + std::to_string(i), "--network", "none", image});
    for (int p = 0; p < kProjects; ++p) {
        const fs::path file = engine.work_dir() / ("project" + std::to_string(p)) / "compose.yml";
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "services:\n  app:\n    image: " << image
                            << "\n    command: [\"sleep\", \"3600\"]\n    network_mode: none\n";
        engine.compose(file, {"--project-name", "p" + std::to_string(p), "up", "--detach"});
    }

    tarvex::test::SshdFixture sshd(
        tarvex::test::SshdOptions{.environment = {"DOCKER_HOST=" + engine.host()}});
    tarvex::test::TempHome home;
    const std::string target = sshd.user() + "@" + sshd.host();
    const std::string control = (engine.work_dir() / "ssh-control").string();
    const std::string ssh =
        "ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "
        "-o IdentitiesOnly=yes -o ControlMaster=auto -o ControlPersist=60 -o ControlPath=" +
        control + " -i " + sshd.key_path(tarvex::test::KeyKind::kEd25519).string() + " -p " +
        std::to_string(sshd.port()) + " " + target + " ";
    run(ssh + "true");

    auto client =
        tarvex::SSHClient::create("ssh://" + target + ":" + std::to_string(sshd.port()), sshd.password(),
                                  std::nullopt, std::nullopt, std::string("bench"));
    if (!client->client())
        throw std::runtime_error("connect: " + client->message());
    for (int i = 0; i < 50 && !client->areAllTasksDone(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The checks run once per connection; the rounds measure the tree.
    const auto first = client->dockerGetWholeTree();
    if (!first.contains("featureList") || first["featureList"].size() != 4)
        throw std::runtime_error("tree: " + first.dump());

    std::vector<double> ours, theirs;
    std::size_t items = 0;
    for (int r = 0; r < kRounds; ++r) {
        ours.push_back(ms_of([&] {
            const auto tree = client->dockerGetWholeTree();
            items = 0;
            for (int g = 1; g <= 3; ++g)
                items += tree["featureList"][g]["children"].size();
        }));
        theirs.push_back(ms_of([&] {
            run(ssh + "'docker container ls --format=json -a' >/dev/null");
            run(ssh + "'docker image ls --format=json -a' >/dev/null");
            run(ssh + "'docker compose ls --format=json -a' >/dev/null");
        }));
    }
    run(ssh + "-O exit 2>/dev/null");
    const double o = median(ours), s = median(theirs);
    std::printf("tree items %zu\n", items);
    std::printf("docker: ours %.0f, ssh %.0f, ratio %.2f\n", o, s, o / s);
    return 0;
} catch (const std::exception& e) {
    std::cerr << "docker: " << e.what() << std::endl;
    return 1;
}
