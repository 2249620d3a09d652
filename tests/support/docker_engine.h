#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/local_registry.h"
#include "support/temp_dir.h"
#include "support/unique_fd.h"

namespace tarvex::test {

// One real Docker engine (Debian's dockerd) for the tests of one process,
// with its own data root, exec root, pid file and sockets, no bridge and no
// iptables rules, so that nothing reaches beyond the machine. It serves two
// sockets: socket() for the test login's group, root_socket() for root
// only (a login there meets "permission denied", and sudo gets through).
// Test images are built offline from Debian's static busybox and bash.
// Its pulls go to a LocalRegistry started with it (its --registry-mirror);
// what that registry lacks falls through to a proxy address where nothing
// answers, so that no pull leaves the machine.
//
// Threads: shared() starts the engine on first use; call it, build images
// and destroy the engine on the test's main thread (dockerd dies with the
// thread that forked it). docker() may run from any thread.
class DockerEngine {
  public:
    // The engine of this process, started once and stopped (by its pid) when
    // the process ends. Throws std::runtime_error, with the daemon's log,
    // when it does not come up.
    static DockerEngine& shared();

    DockerEngine();
    ~DockerEngine();
    DockerEngine(const DockerEngine&) = delete;
    DockerEngine& operator=(const DockerEngine&) = delete;

    // "unix://..." values of DOCKER_HOST.
    std::string host() const { return "unix://" + socket_.string(); }
    std::string root_host() const { return "unix://" + root_socket_.string(); }
    // A folder the test login may read, removed with the engine.
    const std::filesystem::path& work_dir() const { return dir_.path(); }
    pid_t pid() const { return pid_; }
    // How long the daemon took to answer after it was started.
    std::chrono::milliseconds start_time() const { return start_time_; }

    // Runs the engine's own client as root on socket() and gives what it
    // printed on standard output. Throws std::runtime_error with everything
    // it printed when it fails.
    std::string docker(const std::vector<std::string>& args) const;
    // Runs Compose (v2, as the docker plugin) as root with a project file.
    std::string compose(const std::filesystem::path& file, const std::vector<std::string>& args) const;

    // Images built on first use: busybox with its applets as "tx-busybox:1"
    // (command sh), and a static bash alone as "tx-bash:1". Both stop on
    // SIGKILL, as a shell ignores SIGTERM.
    const std::string& busybox_image();
    const std::string& bash_image();

    // The registry that the engine's pulls of public names go to.
    const LocalRegistry& registry() const { return registry_; }

    // The web host image, built on first use by scripts/build-webhost-image
    // from the default build (offline: a debootstrap root, kept in the build
    // folder while it is fresh, and Debian's packages from the configured
    // mirror) and pushed to registry(), so that "docker pull tarvex/webhost"
    // finds it there; the engine keeps only the base it was built on. Gives
    // the pushed name ("<registry>/tarvex/webhost").
    const std::string& webhost_image();

  private:
    void start();
    void stop();

    TempDir dir_;
    LocalRegistry registry_;
    // Bound and never listening: connections to it are refused.
    UniqueFd no_proxy_;
    int no_proxy_port_ = 0;
    std::filesystem::path socket_;
    std::filesystem::path root_socket_;
    std::filesystem::path log_path_;
    pid_t pid_ = -1;
    std::chrono::milliseconds start_time_{0};
    std::string busybox_image_;
    std::string bash_image_;
    std::string webhost_image_;
};

}  // namespace tarvex::test
