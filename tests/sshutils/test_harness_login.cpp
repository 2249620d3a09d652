// Proves the sshd harness that the SSH tests stand on: a real sshd on
// 127.0.0.1 that the test login enters with its password and with every key
// kind, and the harness controls (restart, new host key, killed connections,
// a silent port, clean-up by PID). libssh here accepts any host key: host key
// policy is the client's business and tested with it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "support/silent_listener.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"
#include "support/unique_fd.h"

namespace {

namespace fs = std::filesystem;
using tarvex::test::is_passphrase_protected;
using tarvex::test::KeyKind;
using tarvex::test::SilentListener;
using tarvex::test::SshdFixture;
using tarvex::test::TempHome;
using tarvex::test::UniqueFd;

struct SessionFree {
    void operator()(ssh_session s) const {
        ssh_disconnect(s);
        ssh_free(s);
    }
};
using Session = std::unique_ptr<ssh_session_struct, SessionFree>;

struct KeyFree {
    void operator()(ssh_key k) const { ssh_key_free(k); }
};
using Key = std::unique_ptr<ssh_key_struct, KeyFree>;

struct ChannelFree {
    void operator()(ssh_channel c) const { ssh_channel_free(c); }
};
using Channel = std::unique_ptr<ssh_channel_struct, ChannelFree>;

struct HashFree {
    void operator()(unsigned char* h) const { ssh_clean_pubkey_hash(&h); }
};

struct TextFree {
    void operator()(char* p) const { ssh_string_free_char(p); }
};

// What one connect attempt saw before it trusted the server.
struct Connection {
    Session session;
    ssh_known_hosts_e verdict = SSH_KNOWN_HOSTS_ERROR;
    std::string fingerprint;  // of the host key the server showed, "SHA256:..."
    std::string error;        // empty when connected
};

std::string server_fingerprint(ssh_session s) {
    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(s, &raw) != SSH_OK) {
        return {};
    }
    Key key(raw);
    unsigned char* raw_hash = nullptr;
    size_t hash_len = 0;
    if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &raw_hash, &hash_len) != 0) {
        return {};
    }
    std::unique_ptr<unsigned char, HashFree> hash(raw_hash);
    std::unique_ptr<char, TextFree> text(
        ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash.get(), hash_len));
    return text ? text.get() : "";
}

// Connects like a first-time user who accepts the host key. Known hosts go to
// `known_hosts` only: libssh would otherwise use root's real ~/.ssh, and it
// must not read the machine's ssh_config either.
Connection connect_to(const std::string& host, int port, const std::string& user, const fs::path& known_hosts,
                      long timeout_s = 10) {
    Connection c;
    c.session.reset(ssh_new());
    ssh_session s = c.session.get();
    unsigned int port_option = static_cast<unsigned int>(port);
    std::string global_known_hosts = (known_hosts.parent_path() / "no_global_known_hosts").string();
    bool process_config = false;
    ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str());
    ssh_options_set(s, SSH_OPTIONS_PORT, &port_option);
    ssh_options_set(s, SSH_OPTIONS_USER, user.c_str());
    ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str());
    ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, global_known_hosts.c_str());
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &process_config);
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout_s);
    if (ssh_connect(s) != SSH_OK) {
        c.error = ssh_get_error(s);
        return c;
    }
    c.fingerprint = server_fingerprint(s);
    c.verdict = ssh_session_is_known_server(s);
    if (c.verdict == SSH_KNOWN_HOSTS_UNKNOWN || c.verdict == SSH_KNOWN_HOSTS_NOT_FOUND) {
        ssh_session_update_known_hosts(s);
    }
    return c;
}

Connection connect_to(const SshdFixture& sshd, const fs::path& known_hosts) {
    return connect_to(sshd.host(), sshd.port(), sshd.user(), known_hosts);
}

struct PassphraseAnswer {
    std::string text;
    int asked = 0;
};

int answer_passphrase(const char* /*prompt*/, char* buf, size_t len, int /*echo*/, int /*verify*/,
                      void* userdata) {
    auto* answer = static_cast<PassphraseAnswer*>(userdata);
    ++answer->asked;
    if (answer->text.size() + 1 > len) {
        return -1;
    }
    std::memcpy(buf, answer->text.c_str(), answer->text.size() + 1);
    return 0;
}

// Always through the callback, never the terminal.
Key import_key(const fs::path& path, PassphraseAnswer& answer) {
    ssh_key raw = nullptr;
    if (ssh_pki_import_privkey_file(path.c_str(), nullptr, answer_passphrase, &answer, &raw) != SSH_OK) {
        return nullptr;
    }
    return Key(raw);
}

bool key_login(const SshdFixture& sshd, const fs::path& known_hosts, KeyKind kind) {
    PassphraseAnswer answer{sshd.passphrase()};
    Key key = import_key(sshd.key_path(kind), answer);
    Connection c = connect_to(sshd, known_hosts);
    return key && c.error.empty() &&
           ssh_userauth_publickey(c.session.get(), nullptr, key.get()) == SSH_AUTH_SUCCESS;
}

bool password_login(const SshdFixture& sshd, const fs::path& known_hosts) {
    Connection c = connect_to(sshd, known_hosts);
    return c.error.empty() &&
           ssh_userauth_password(c.session.get(), nullptr, sshd.password().c_str()) == SSH_AUTH_SUCCESS;
}

std::string first_line(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// A process that has exited is gone even when, re-parented to an init that
// does not reap, it lingers as a zombie.
bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) {
        return true;
    }
    auto paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// A bounded wait, not a timing claim: processes end soon after SIGKILL, but
// not synchronously with the call that sent it.
bool wait_gone(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!process_gone(pid)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Starts `command` (which must print one line first) on a logged-in session and
// returns that line.
std::string start_command(ssh_session s, ssh_channel channel, const char* command) {
    if (ssh_channel_open_session(channel) != SSH_OK || ssh_channel_request_exec(channel, command) != SSH_OK) {
        return std::string("error: ") + ssh_get_error(s);
    }
    std::string line;
    char c = 0;
    while (ssh_channel_read_timeout(channel, &c, 1, 0, 10000) == 1 && c != '\n') {
        line += c;
    }
    return line;
}

// One sshd and one HOME for the whole suite: every login case is independent
// of the others, and starting sshd per case would only add time.
class HarnessLoginTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        home_ = std::make_unique<TempHome>();
        try {
            sshd_ = std::make_unique<SshdFixture>();
        } catch (const std::exception& e) {
            setup_error_ = e.what();
        }
    }
    static void TearDownTestSuite() {
        sshd_.reset();
        home_.reset();
    }
    void SetUp() override { ASSERT_TRUE(sshd_) << setup_error_; }

    static fs::path known_hosts() { return fs::path(home_->path()) / "known_hosts"; }

    static inline std::unique_ptr<TempHome> home_;
    static inline std::unique_ptr<SshdFixture> sshd_;
    static inline std::string setup_error_;
};

TEST_F(HarnessLoginTest, PasswordOpensOnlyWithTheRightOne) {
    Connection right = connect_to(*sshd_, known_hosts());
    ASSERT_EQ(right.error, "");
    EXPECT_EQ(ssh_userauth_password(right.session.get(), nullptr, sshd_->password().c_str()),
              SSH_AUTH_SUCCESS)
        << ssh_get_error(right.session.get()) << "\nsshd log:\n"
        << sshd_->log_text();

    Connection wrong = connect_to(*sshd_, known_hosts());
    ASSERT_EQ(wrong.error, "");
    EXPECT_EQ(ssh_userauth_password(wrong.session.get(), nullptr, "not-the-password"), SSH_AUTH_DENIED);
}

enum class Passphrase { kNone, kRight, kWrong };

struct KeyCase {
    const char* name;
    KeyKind kind;
    // The file's first line pins its format, so a changed ssh-keygen default
    // cannot quietly turn, say, the PEM case into another OpenSSH one.
    const char* first_line;
    ssh_keytypes_e type;
    Passphrase passphrase;
};

constexpr const char* OPENSSH_BEGIN = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr const char* RSA_PEM_BEGIN = "-----BEGIN RSA PRIVATE KEY-----";

const KeyCase KEY_CASES[] = {
    {"RsaPem", KeyKind::kRsaPem, RSA_PEM_BEGIN, SSH_KEYTYPE_RSA, Passphrase::kNone},
    {"EcdsaPem", KeyKind::kEcdsaPem, "-----BEGIN EC PRIVATE KEY-----", SSH_KEYTYPE_ECDSA_P256,
     Passphrase::kNone},
    {"Ed25519", KeyKind::kEd25519, OPENSSH_BEGIN, SSH_KEYTYPE_ED25519, Passphrase::kNone},
    {"RsaOpenssh", KeyKind::kRsaOpenssh, OPENSSH_BEGIN, SSH_KEYTYPE_RSA, Passphrase::kNone},
    {"RsaPkcs8", KeyKind::kRsaPkcs8, "-----BEGIN PRIVATE KEY-----", SSH_KEYTYPE_RSA, Passphrase::kNone},
    {"RsaPemRightPassphrase", KeyKind::kRsaPemPassphrase, RSA_PEM_BEGIN, SSH_KEYTYPE_RSA, Passphrase::kRight},
    {"RsaPemWrongPassphrase", KeyKind::kRsaPemPassphrase, RSA_PEM_BEGIN, SSH_KEYTYPE_RSA, Passphrase::kWrong},
    {"Ed25519RightPassphrase", KeyKind::kEd25519Passphrase, OPENSSH_BEGIN, SSH_KEYTYPE_ED25519,
     Passphrase::kRight},
    {"Ed25519WrongPassphrase", KeyKind::kEd25519Passphrase, OPENSSH_BEGIN, SSH_KEYTYPE_ED25519,
     Passphrase::kWrong},
};

class HarnessKeyLoginTest : public HarnessLoginTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(HarnessKeyLoginTest, ImportsAndLogsIn) {
    const KeyCase& c = GetParam();
    const fs::path& path = sshd_->key_path(c.kind);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(first_line(path), c.first_line);

    PassphraseAnswer answer{c.passphrase == Passphrase::kWrong ? "not the pass phrase" : sshd_->passphrase()};
    Key key = import_key(path, answer);
    // Only a protected file may ask, and it must ask rather than open without one.
    EXPECT_EQ(answer.asked > 0, is_passphrase_protected(c.kind));
    if (c.passphrase == Passphrase::kWrong) {
        EXPECT_FALSE(key);
        return;
    }
    ASSERT_TRUE(key) << "could not import " << path;
    EXPECT_EQ(ssh_key_type(key.get()), c.type);

    Connection conn = connect_to(*sshd_, known_hosts());
    ASSERT_EQ(conn.error, "");
    EXPECT_EQ(ssh_userauth_publickey(conn.session.get(), nullptr, key.get()), SSH_AUTH_SUCCESS)
        << ssh_get_error(conn.session.get()) << "\nsshd log:\n"
        << sshd_->log_text();
}

INSTANTIATE_TEST_SUITE_P(EveryKeyKind, HarnessKeyLoginTest, ::testing::ValuesIn(KEY_CASES),
                         [](const ::testing::TestParamInfo<KeyCase>& info) { return info.param.name; });

// The harness's own controls, each on a fresh sshd since they change it.
class SshdFixtureTest : public ::testing::Test {
  protected:
    fs::path known_hosts() const { return fs::path(home_.path()) / "known_hosts"; }

    TempHome home_;
};

TEST_F(SshdFixtureTest, StopAndRestartKeepThePortAndCanChangeTheHostKey) {
    SshdFixture sshd;
    const int port = sshd.port();
    const std::string first_key = sshd.host_key_fingerprint();
    Connection first = connect_to(sshd, known_hosts());
    ASSERT_EQ(first.error, "");
    EXPECT_EQ(first.fingerprint, first_key);

    sshd.stop();
    EXPECT_FALSE(sshd.running());
    EXPECT_NE(connect_to(sshd, known_hosts()).error, "") << "nothing should listen after stop()";

    sshd.start();
    EXPECT_EQ(sshd.port(), port);
    Connection same = connect_to(sshd, known_hosts());
    ASSERT_EQ(same.error, "");
    EXPECT_EQ(same.verdict, SSH_KNOWN_HOSTS_OK);

    sshd.restart(/*new_host_key=*/true);
    EXPECT_EQ(sshd.port(), port);
    EXPECT_NE(sshd.host_key_fingerprint(), first_key);
    Connection changed = connect_to(sshd, known_hosts());
    ASSERT_EQ(changed.error, "");
    EXPECT_EQ(changed.verdict, SSH_KNOWN_HOSTS_CHANGED);
    EXPECT_EQ(changed.fingerprint, sshd.host_key_fingerprint());
}

TEST_F(SshdFixtureTest, KillConnectionsDropsARunningCommandAndKeepsListening) {
    SshdFixture sshd;
    Connection c = connect_to(sshd, known_hosts());
    ASSERT_EQ(c.error, "");
    ASSERT_EQ(ssh_userauth_password(c.session.get(), nullptr, sshd.password().c_str()), SSH_AUTH_SUCCESS);
    Channel channel(ssh_channel_new(c.session.get()));
    std::string line = start_command(c.session.get(), channel.get(), "echo $$; exec sleep 120");
    const pid_t remote_command = std::atoi(line.c_str());
    ASSERT_GT(remote_command, 0) << line;

    EXPECT_GE(sshd.kill_connections(), 2);  // at least the session process and the command

    char buf[256];
    int rc = ssh_channel_read_timeout(channel.get(), buf, sizeof buf, 0, 10000);
    EXPECT_TRUE(rc == SSH_ERROR || ssh_channel_is_eof(channel.get()) || !ssh_is_connected(c.session.get()))
        << "the channel still looks open (read returned " << rc << ")";
    EXPECT_TRUE(wait_gone(remote_command));
    EXPECT_TRUE(sshd.running());
    EXPECT_TRUE(password_login(sshd, known_hosts())) << sshd.log_text();
}

TEST_F(SshdFixtureTest, InstancesAreSeparateServersWithTheirOwnAuthorizedKeys) {
    SshdFixture first;
    SshdFixture second;
    EXPECT_NE(first.port(), second.port());
    EXPECT_NE(first.host_key_fingerprint(), second.host_key_fingerprint());

    // Leave only the Ed25519 key in the first instance's file.
    fs::path ed25519_pub = first.key_path(KeyKind::kEd25519);
    ed25519_pub += ".pub";
    fs::copy_file(ed25519_pub, first.authorized_keys_path(), fs::copy_options::overwrite_existing);

    EXPECT_TRUE(key_login(first, known_hosts(), KeyKind::kEd25519)) << first.log_text();
    EXPECT_FALSE(key_login(first, known_hosts(), KeyKind::kRsaPem));
    EXPECT_TRUE(key_login(second, known_hosts(), KeyKind::kRsaPem)) << second.log_text();
}

TEST_F(SshdFixtureTest, DaemonAndItsSessionsEndWithTheFixture) {
    pid_t daemon = -1;
    pid_t remote_command = -1;
    Connection c;
    Channel channel;
    {
        SshdFixture sshd;
        daemon = sshd.pid();
        c = connect_to(sshd, known_hosts());
        ASSERT_EQ(c.error, "");
        ASSERT_EQ(ssh_userauth_password(c.session.get(), nullptr, sshd.password().c_str()), SSH_AUTH_SUCCESS);
        channel.reset(ssh_channel_new(c.session.get()));
        remote_command =
            std::atoi(start_command(c.session.get(), channel.get(), "echo $$; exec sleep 120").c_str());
        ASSERT_GT(remote_command, 0);
    }
    EXPECT_TRUE(process_gone(daemon));
    EXPECT_TRUE(wait_gone(remote_command)) << "a session outlived its server";
}

TEST_F(SshdFixtureTest, DaemonDiesWithTheTestProcess) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    struct Report {
        pid_t daemon;
        char work_dir[256];
    };

    pid_t test_process = fork();
    ASSERT_GE(test_process, 0);
    if (test_process == 0) {
        // Stands for a test program that crashes while its sshd runs.
        Report report{};
        try {
            SshdFixture sshd;
            report.daemon = sshd.pid();
            std::strncpy(report.work_dir, sshd.work_dir().c_str(), sizeof report.work_dir - 1);
            if (write(write_end.get(), &report, sizeof report) != sizeof report) {
                _exit(2);
            }
            pause();
        } catch (...) {
        }
        _exit(1);
    }
    write_end.reset();
    Report report{};
    ssize_t n = read(read_end.get(), &report, sizeof report);
    kill(test_process, SIGKILL);
    waitpid(test_process, nullptr, 0);
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof report)) << "the child could not start sshd";
    std::error_code ignored;
    fs::remove_all(report.work_dir, ignored);  // the killed process could not

    EXPECT_TRUE(wait_gone(report.daemon))
        << "sshd " << report.daemon << " outlived the process that started it";
}

TEST(SilentListenerTest, AcceptsTcpButNeverSendsABanner) {
    TempHome home;
    SilentListener silent;

    UniqueFd probe(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(silent.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
        << std::strerror(errno);
    pollfd readable{probe.get(), POLLIN, 0};
    EXPECT_EQ(poll(&readable, 1, 300), 0) << "the silent port sent something";

    Connection c = connect_to(silent.host(), silent.port(), "nobody", fs::path(home.path()) / "known_hosts",
                              /*timeout_s=*/1);
    EXPECT_NE(c.error.find("Timeout"), std::string::npos) << c.error;  // not "refused": the port is open
}

}  // namespace
