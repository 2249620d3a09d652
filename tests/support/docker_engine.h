#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tarvex::test {

// One real Docker engine (Debian's dockerd) for the tests of one process,
// with its own data root, exec root, pid file and sockets, no bridge and no
// iptables rules, so that nothing reaches beyond the machine. It serves two
// sockets: socket() for the test login's group, root_socket() for root
// only (a login there meets "permission denied", and sudo gets through).
// Test images are built offline from Debian's static busybox and bash.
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

  private:
    void start();
    void stop();

    TempDir dir_;
    std::filesystem::path socket_;
    std::filesystem::path root_socket_;
    std::filesystem::path log_path_;
    pid_t pid_ = -1;
    std::chrono::milliseconds start_time_{0};
    std::string busybox_image_;
    std::string bash_image_;
};

}  // namespace tarvex::test
