/*
 * Runs a dockerd of its own as a child process below a temporary folder and drives it through
 * command-line clients. The constructor prepares the paths and a loopback port that refuses
 * connections, then start() forks the daemon and polls until the client gets an answer. The image
 * methods build through docker() or a script, and keep the name in a member so that later calls
 * return at once. The registry member is constructed before start() runs, as its address is one of
 * the daemon's arguments. The destructor stops the daemon while the folder and the registry still
 * exist.
 */
#include "support/docker_engine.h"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/program_run.h"
#include "support/test_account.h"
#include "support/unique_fd.h"

namespace tarvex::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDockerd = "/usr/sbin/dockerd";
// The engine's own client (the same release as the engine): whatever client
// the login finds, the fixture's work does not depend on it.
constexpr const char* kEngineClient = "/usr/bin/docker";
constexpr auto kStartLimit = std::chrono::seconds(60);
// Well above the 2 seconds of --shutdown-timeout that containers get, so that SIGKILL stays the
// last resort.
constexpr auto kStopLimit = std::chrono::seconds(30);

// Reads errno at the moment of the call, so nothing that may change it should come between the
// failure and this.
std::string errno_text(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Gives an empty string when the file cannot be opened, so an error message can include a log
// without a check.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// For messages only: arguments with spaces are not quoted, so the text may not work as a command.
std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& arg : args)
        text += (text.empty() ? "" : " ") + arg;
    return text;
}

// This process's environment with every proxy setting replaced by `proxy`.
std::vector<std::string> environment_with_proxy(const std::string& proxy) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        // Programs read these variables in either case, so names are compared in upper case:
        // "https_proxy" is dropped just as "HTTPS_PROXY" is.
        std::string upper;
        for (const char c : name)
            upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        if (upper != "HTTP_PROXY" && upper != "HTTPS_PROXY" && upper != "NO_PROXY" && upper != "ALL_PROXY")
            env.push_back(text);
    }
    env.push_back("HTTP_PROXY=" + proxy);
    env.push_back("HTTPS_PROXY=" + proxy);
    // Loopback addresses are reached directly; through the refusing proxy they would fail too.
    env.push_back("NO_PROXY=127.0.0.1,localhost");
    return env;
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

// The first call constructs the engine, and later calls return the same one. If construction
// throws, the static stays uninitialised and the next call tries again.
DockerEngine& DockerEngine::shared() {
    // Destroyed at exit on the main thread, which stops the daemon.
    static std::unique_ptr<DockerEngine> engine = std::make_unique<DockerEngine>();
    return *engine;
}

// Socket paths below this folder must fit in the 108 bytes that Linux allows for a unix socket
// address, so a deep parent folder could break them.
DockerEngine::DockerEngine() : dir_("/tmp", "tarvex-docker-") {
    // The login reads compose files and reaches its socket below here.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(dir_.path() / "run");
    fs::create_directories(dir_.path() / "root");
    socket_ = dir_.path() / "run" / "docker.sock";
    root_socket_ = dir_.path() / "root" / "docker.sock";
    log_path_ = dir_.path() / "dockerd.log";
    // Held open as long as the engine lives, so that no other program can take the port and start
    // answering on it.
    no_proxy_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port stays zero, which lets the kernel choose a free one; getsockname then reads it
    // back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (!no_proxy_ || ::bind(no_proxy_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(no_proxy_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error(errno_text("binding a loopback port"));
    no_proxy_port_ = ntohs(address.sin_port);
    // Comes last because it uses the socket paths, the log path and the proxy port set above.
    start();
}

DockerEngine::~DockerEngine() {
    // Runs before the members are destroyed, so the daemon never loses its folder or registry
    // while it is being stopped.
    stop();
}

void DockerEngine::start() {
    if (access(kDockerd, X_OK) != 0 || access(kEngineClient, X_OK) != 0)
        throw std::runtime_error("the Docker engine is not installed (docker.io, scripts/install-test-deps)");
    // dockerd gives its sockets to a group named by --group; the login's primary group lets it
    // connect without root. The name is copied because getgrgid returns storage that later calls
    // may overwrite.
    const std::string group_name = [] {
        const passwd* pw = getpwnam(TestAccount::get().user().c_str());
        const struct group* gr = pw ? getgrgid(pw->pw_gid) : nullptr;
        if (!gr)
            throw std::runtime_error("the test login has no group");
        return std::string(gr->gr_name);
    }();
    const fs::path d = dir_.path();
    // The data, exec and pid paths are set so that this daemon shares no state with one the system
    // may run. The two --host options open both sockets, and --group applies to both, which is why
    // the root socket gets a new owner at the end.
    std::vector<std::string> argv = {kDockerd,
                                     "--data-root=" + (d / "data").string(),
                                     "--exec-root=" + (d / "exec").string(),
                                     "--pidfile=" + (d / "docker.pid").string(),
                                     "--host=" + host(),
                                     "--host=" + root_host(),
                                     "--group=" + group_name,
                                     "--bridge=none",
                                     "--iptables=false",
                                     "--ip-forward=false",
                                     "--ip-masq=false",
                                     "--userland-proxy=false",
                                     "--shutdown-timeout=2",
                                     "--registry-mirror=http://" + registry_.address()};
    // Both pointer arrays are built before fork() and lead into `argv` and `env`, which must stay
    // unchanged until execve.
    std::vector<char*> c_argv;
    for (auto& arg : argv)
        c_argv.push_back(arg.data());
    c_argv.push_back(nullptr);
    // Pulls that the mirror cannot serve fall back to Docker's public
    // registry: through this proxy they end refused, on this machine.
    std::vector<std::string> env =
        environment_with_proxy("http://127.0.0.1:" + std::to_string(no_proxy_port_));
    std::vector<char*> c_env;
    for (auto& entry : env)
        c_env.push_back(entry.data());
    c_env.push_back(nullptr);
    UniqueFd log(open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    UniqueFd null_in(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!log || !null_in)
        throw std::runtime_error(errno_text("opening " + log_path_.string()));

    // Taken before fork(), so start_time_ also includes the exec, the client runs and the pauses
    // between polls.
    const auto started = std::chrono::steady_clock::now();
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error(errno_text("fork"));
    if (pid == 0) {
        // Unlike SIGKILL, this signal lets the daemon shut down its containers when the forking
        // thread ends.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before the prctl call, no signal would ever come, so the child ends
        // itself.
        if (getppid() != parent)
            _exit(1);
        // In a session of its own the daemon does not get a Ctrl-C typed at the test's terminal.
        setsid();
        // The copies made by dup2 do not carry close-on-exec, so they stay open in dockerd while
        // the original descriptors close.
        dup2(null_in.get(), STDIN_FILENO);
        dup2(log.get(), STDOUT_FILENO);
        dup2(log.get(), STDERR_FILENO);
        // The proxy settings go to the daemon alone; this process keeps its own environment.
        execve(c_argv[0], c_argv.data(), c_env.data());
        _exit(127);
    }
    pid_ = pid;

    for (;;) {
        // Asking for the server's version makes the client contact the daemon, so it fails until
        // the socket answers.
        const ProgramRun ping =
            run_program({kEngineClient, "--host=" + host(), "version", "--format", "{{.Server.Version}}"});
        if (ping.status == 0)
            break;
        int status = 0;
        // Looked at after each failed ping, so a daemon that dies at once is reported with its log
        // and not after the full minute. Clearing pid_ keeps stop() from signalling a pid that is
        // free for reuse.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("dockerd ended before it answered; log:\n" + read_file(log_path_));
        }
        if (std::chrono::steady_clock::now() - started > kStartLimit) {
            // Stopping first means that the log read next also holds what the daemon wrote while
            // it shut down.
            stop();
            throw std::runtime_error("dockerd did not answer within a minute; log:\n" + read_file(log_path_));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    start_time_ =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // The second socket is root's alone.
    if (chown(root_socket_.c_str(), 0, 0) != 0)
        throw std::runtime_error(errno_text("chown " + root_socket_.string()));
}

// Sends SIGTERM, polls for the end, and turns to SIGKILL after kStopLimit. A second call does
// nothing.
void DockerEngine::stop() {
    // A pid of -1 must not reach kill(), where it stands for every process that may be signalled,
    // and 0 stands for the caller's own group.
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        // A result of 0 means still running. An error other than EINTR means there is no child to
        // wait for, so polling on would be pointless.
        if (done == pid_ || (done < 0 && errno != EINTR))
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            // The wait blocks and is only repeated when a signal interrupts it; the empty body is
            // intended.
            while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    // dockerd leaves its default network namespace mounted in the exec
    // root, which would keep the folder from being removed.
    ::umount2((dir_.path() / "exec" / "netns" / "default").c_str(), MNT_DETACH);
}

std::string DockerEngine::docker(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {kEngineClient, "--host=" + host()};
    // The words stay separate arguments, so callers do not quote them for a shell.
    argv.insert(argv.end(), args.begin(), args.end());
    const ProgramRun run = run_program(argv);
    if (run.status != 0)
        throw std::runtime_error("docker " + joined(args) + " failed (" + std::to_string(run.status) +
                                 "):\n" + run.output);
    return run.output;
}

std::string DockerEngine::compose(const fs::path& file, const std::vector<std::string>& args) const {
    // The v2 plugin, run through its standalone name.
    std::vector<std::string> argv = {"/usr/bin/env", "DOCKER_HOST=" + host(), "/usr/bin/docker-compose", "-f",
                                     file.string()};
    // env sets DOCKER_HOST for this one run, which points Compose at the fixture's daemon without
    // changing this process's environment.
    argv.insert(argv.end(), args.begin(), args.end());
    const ProgramRun run = run_program(argv);
    if (run.status != 0)
        throw std::runtime_error("docker-compose " + joined(args) + " failed (" + std::to_string(run.status) +
                                 "):\n" + run.output);
    return run.output;
}

// An empty member means not built yet. It is set without a lock and only after the build has
// succeeded, so a name that is returned belongs to an image that exists.
const std::string& DockerEngine::busybox_image() {
    if (!busybox_image_.empty())
        return busybox_image_;
    const fs::path context = dir_.path() / "image-busybox";
    fs::create_directories(context / "rootfs" / "bin");
    fs::copy_file("/bin/busybox", context / "rootfs" / "bin" / "busybox");
    // Each listed applet becomes a link beside the binary, such as bin/ls to busybox, and busybox
    // picks the applet from the name it is called by. The link target is relative, so it also
    // holds inside the image. The name busybox itself is skipped, as the real file is there.
    const ProgramRun applets = run_program({"/bin/busybox", "--list"});
    std::istringstream names(applets.output);
    for (std::string name; std::getline(names, name);) {
        if (!name.empty() && name != "busybox")
            fs::create_symlink("busybox", context / "rootfs" / "bin" / name);
    }
    // Starting from scratch needs no base image, so the build pulls nothing.
    write_file(context / "Dockerfile", "FROM scratch\nCOPY rootfs /\nSTOPSIGNAL SIGKILL\nCMD [\"sh\"]\n");
    docker({"build", "--quiet", "--tag", "tx-busybox:1", context.string()});
    busybox_image_ = "tx-busybox:1";
    return busybox_image_;
}

const std::string& DockerEngine::bash_image() {
    if (!bash_image_.empty())
        return bash_image_;
    const fs::path context = dir_.path() / "image-bash";
    fs::create_directories(context / "rootfs" / "bin");
    // The static binary needs no shared libraries, so it can be the only file in the image;
    // commands such as ls are absent there.
    fs::copy_file("/bin/bash-static", context / "rootfs" / "bin" / "bash");
    write_file(context / "Dockerfile",
               "FROM scratch\nCOPY rootfs /\nSTOPSIGNAL SIGKILL\nCMD [\"/bin/bash\"]\n");
    docker({"build", "--quiet", "--tag", "tx-bash:1", context.string()});
    bash_image_ = "tx-bash:1";
    return bash_image_;
}

const std::string& DockerEngine::webhost_image() {
    if (!webhost_image_.empty())
        return webhost_image_;
    // Two levels up from <repo>/tests/support is the repository, and the parent of the binary
    // folder is the build folder.
    const fs::path repo = fs::path(TARVEX_TEST_SUPPORT_DIR).parent_path().parent_path();
    const fs::path build = fs::path(TARVEX_BIN_DIR).parent_path();
    // Docker takes the part before the first slash as the registry when it looks like host:port,
    // so this name alone directs the push.
    const std::string name = registry_.address() + "/tarvex/webhost";
    const ProgramRun built = run_program(
        {"/usr/bin/env", "DOCKER_HOST=" + host(), (repo / "scripts" / "build-webhost-image").string(),
         "--build-dir", build.string(), "--debootstrap", "--base-cache",
         (build / "webhost-base" / "bookworm-minbase.tar").string(), "--tag", name});
    if (built.status != 0)
        throw std::runtime_error("scripts/build-webhost-image failed (" + std::to_string(built.status) +
                                 "):\n" + built.output);
    // The push has to come before the removal below, which takes the name away from the engine.
    docker({"push", name});
    // What the engine then has of the image, it pulled from the registry.
    docker({"rmi", name});
    webhost_image_ = name;
    return webhost_image_;
}

}  // namespace tarvex::test
