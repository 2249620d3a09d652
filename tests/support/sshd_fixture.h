#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/test_account.h"

namespace tarvex::test {

// How an SshdFixture's server differs from a plain one.
struct SshdOptions {
    // The command sshd runs (as the login) instead of the system's sftp-server.
    std::string sftp_subsystem{};
    // "NAME=value" entries (no blanks) that every session of the login gets,
    // after sshd's defaults, so PATH may be among them.
    std::vector<std::string> environment{};
    // Folders that the daemon and its sessions see empty (a tmpfs over each
    // in a mount namespace of their own), as if what they hold were not
    // installed on this "server".
    std::vector<std::string> hidden_folders{};
};

// One real OpenSSH sshd on 127.0.0.1 serving TestAccount: one "server" for a
// test; make several for several servers. The daemon runs as `sshd -D -e`, a
// child of this process marked with PR_SET_PDEATHSIG, so it dies with the test
// process even on a crash; stop() and the destructor also end every
// connection it accepted, by PID. Its sshd_config, host key, authorized_keys
// and sshd.log live in work_dir(), which the destructor removes.
//
// Threads: construct, start(), stop(), restart(), kill_connections() and
// destroy on one thread that outlives the daemon (in practice the test's main
// thread): the kernel sends PR_SET_PDEATHSIG when the *thread* that forked
// sshd exits, not the process. host(), port() and the account accessors never
// change and may be read from any thread; the others belong to the owning
// thread.
class SshdFixture {
  public:
    // Starts sshd on a free port. Throws std::runtime_error, with the sshd
    // log, when it does not listen within a bounded wait. A non-empty
    // `sftp_subsystem` is the command sshd runs (as the login) instead of
    // the system's sftp-server.
    explicit SshdFixture(std::string sftp_subsystem = {});
    explicit SshdFixture(SshdOptions options);
    ~SshdFixture();

    SshdFixture(const SshdFixture&) = delete;
    SshdFixture& operator=(const SshdFixture&) = delete;

    const std::string& host() const { return host_; }
    int port() const { return port_; }
    const std::string& user() const { return account_.user(); }
    const std::string& password() const { return account_.password(); }
    const std::string& passphrase() const { return account_.passphrase(); }
    const std::filesystem::path& key_path(KeyKind kind) const { return account_.key_path(kind); }

    // This instance's own authorized_keys (a copy holding every KeyKind);
    // sshd reads it at each login, so edits apply to the next one.
    const std::filesystem::path& authorized_keys_path() const { return authorized_keys_path_; }
    const std::filesystem::path& host_public_key_path() const { return host_public_key_path_; }
    // "SHA256:<base64>", as ssh-keygen -l and ssh_get_fingerprint_hash write it.
    const std::string& host_key_fingerprint() const { return host_key_fingerprint_; }
    const std::filesystem::path& work_dir() const { return dir_.path(); }
    // The daemon's PID, -1 while stopped.
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

    // Starts again on the same port after stop(), optionally with a newly
    // generated host key (a client then sees a changed host key).
    void start(bool new_host_key = false);
    // The server goes away: the daemon and every connection it accepted.
    void stop();
    void restart(bool new_host_key = false);
    // Kills the processes serving the current connections (and the commands
    // they run); the daemon keeps accepting new ones. Returns how many
    // processes were killed.
    int kill_connections();

    // Everything sshd logged since the first start (LogLevel VERBOSE), for
    // failure messages.
    std::string log_text() const;

  private:
    enum class Launch { kListening, kBindFailed };

    Launch launch(bool new_host_key);
    void spawn();
    Launch wait_until_listening(std::uintmax_t log_offset);
    void kill_and_reap();

    const TestAccount& account_;
    SshdOptions options_;
    TempDir dir_;
    std::string host_ = "127.0.0.1";
    int port_ = 0;
    pid_t pid_ = -1;
    std::filesystem::path config_path_;
    std::filesystem::path log_path_;
    std::filesystem::path authorized_keys_path_;
    std::filesystem::path host_public_key_path_;
    std::string host_key_fingerprint_;
};

}  // namespace tarvex::test
