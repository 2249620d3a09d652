/*
 * Tests key loading, login, credential checks and host key checks through both
 * create_ssh_connection and SSHClient, against one server started for the whole suite. Tests build
 * a connection string or pass the parts directly, then read the outcome from the result's error,
 * the client's message or a thrown exception. The server and its log carry over from test to test,
 * while the home directory, and with it known_hosts and the default key files, is new for each
 * test.
 */
#include "consts/consts.h"
#include "sshutils/ssh_client.h"
#include "sshutils/ssh_connect.h"
#include "sshutils/ssh_key.h"
#include "support/silent_listener.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace tarvex {
namespace {

namespace fs = std::filesystem;
using test::KeyKind;

// The home is an instance member, so gtest's new fixture object per test gives a new one. The
// server is static, so whatever a test does to it, such as changing its host key, stays for the
// tests that run later.
class SshConnect : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { sshd_ = new test::SshdFixture(); }
    static void TearDownTestSuite() {
        delete sshd_;
        sshd_ = nullptr;
    }

    std::string conn_string() const { return create_ssh_string(sshd_->host(), sshd_->user(), sshd_->port()); }
    std::optional<std::string> passphrase_for(KeyKind kind) const {
        if (test::is_passphrase_protected(kind))
            return sshd_->passphrase();
        return std::nullopt;
    }
    // Blank lines are left out, and a known_hosts file that does not exist yet gives 0 because the
    // first getline fails.
    static std::size_t known_hosts_lines() {
        std::ifstream in(home_dir() + "/.ssh/known_hosts");
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);)
            n += !line.empty();
        return n;
    }

    static test::SshdFixture* sshd_;
    test::TempHome home_;
};

test::SshdFixture* SshConnect::sshd_ = nullptr;

TEST_F(SshConnect, EveryKeyKindAndThePasswordLogIn) {
    for (KeyKind kind : test::ALL_KEY_KINDS) {
        SCOPED_TRACE(std::string(test::key_kind_name(kind)));
        // Loading the key by itself first separates the two failures: a key that cannot be read
        // throws here, before a login is tried.
        const auto key = get_ssh_key_from_file(sshd_->key_path(kind).string(), passphrase_for(kind));
        auto result = create_ssh_connection(sshd_->host(), sshd_->user(), sshd_->port(), std::nullopt,
                                            sshd_->key_path(kind).string(), passphrase_for(kind));
        EXPECT_TRUE(result.connection) << result.error;
        EXPECT_TRUE(result.error.empty());
    }
    // The port goes in as a string here and as a number in the loop above; both forms have to be
    // accepted.
    auto result = create_ssh_connection(sshd_->host(), sshd_->user(), std::to_string(sshd_->port()),
                                        sshd_->password(), std::nullopt, std::nullopt);
    EXPECT_TRUE(result.connection) << result.error;
}

TEST_F(SshConnect, KeyFilesThatDoNotLoad) {
    const auto protected_key = sshd_->key_path(KeyKind::kEd25519Passphrase).string();
    const auto protected_pem = sshd_->key_path(KeyKind::kRsaPemPassphrase).string();
    for (const auto& path : {protected_key, protected_pem}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(get_ssh_key_from_file(path, std::string("wrong pass phrase")), std::runtime_error);
        EXPECT_THROW(get_ssh_key_from_file(path, std::nullopt), std::runtime_error);
    }

    const std::string not_a_key = home_.path() + "/notes.txt";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is loaded below.
    std::ofstream(not_a_key) << "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
    // Written out instead of EXPECT_THROW because the text of the message matters too; ADD_FAILURE
    // covers the case where nothing is thrown.
    try {
        get_ssh_key_from_file(not_a_key, std::nullopt);
        ADD_FAILURE() << "a file without a private key loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unsupported key type");
    }
    EXPECT_THROW(get_ssh_key_from_data("just text"), std::runtime_error);

    try {
        get_ssh_key_from_file("~/missing_key", std::nullopt);
        ADD_FAILURE() << "a missing file loaded";
    } catch (const std::runtime_error& e) {
        // The message has to hold the expanded path, so "~" is replaced before the file is looked
        // for.
        EXPECT_NE(std::string(e.what()).find(home_.path() + "/missing_key"), std::string::npos) << e.what();
    }

    // Through the client, a failed key load is the connection's message.
    auto client =
        SSHClient::create(conn_string(), std::nullopt, protected_key, std::string("wrong pass phrase"));
    EXPECT_FALSE(client->client());
    EXPECT_FALSE(client->running());
    EXPECT_FALSE(client->message().empty());
    auto wrong = SSHClient::create(conn_string(), std::string("not the password"));
    EXPECT_FALSE(wrong->client());
    EXPECT_FALSE(wrong->message().empty());
}

TEST_F(SshConnect, KeyTextInMemory) {
    std::ifstream in(sshd_->key_path(KeyKind::kEd25519));
    // The extra parentheses around the first iterator are needed: without them this line would
    // declare a function named text.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(get_ssh_key_from_data(text).type_name(), "ssh-ed25519");
}

TEST_F(SshConnect, CredentialsAreSettledAtConstruction) {
    // Neither password nor key, and no default key file.
    try {
        SSHClient client(conn_string());
        ADD_FAILURE() << "constructed without credentials";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "No password or private key provided");
    }
    // Unusable arguments are thrown as invalid_argument, not handed back in the result's error.
    EXPECT_THROW(create_ssh_connection("127.0.0.1", std::nullopt, 22, "", "", std::nullopt),
                 std::invalid_argument);
    // 65558 would reach the socket as port 22.
    for (const nlohmann::json& port : {nlohmann::json(65558), nlohmann::json(-1), nlohmann::json("70000")})
        EXPECT_THROW(create_ssh_connection("127.0.0.1", std::nullopt, port, "pw", "", std::nullopt),
                     std::invalid_argument)
            << port;
    // Without brackets around an IPv6 address, the last ":22" could be a port or part of the
    // address, so the string is rejected.
    EXPECT_THROW(SSHClient("ssh://u@::1:22", std::string("pw")), std::invalid_argument);

    // Default key files, first existing one in a fixed order.
    fs::create_directories(home_.path() + "/.ssh");
    fs::copy_file(sshd_->key_path(KeyKind::kEd25519), home_.path() + "/.ssh/id_ed25519");
    EXPECT_EQ(default_private_key(), home_.path() + "/.ssh/id_ed25519");
    std::ofstream(home_.path() + "/.ssh/id_dsa") << "";
    // With both files present id_dsa is chosen, so it stands before id_ed25519 in the order.
    EXPECT_EQ(default_private_key(), home_.path() + "/.ssh/id_dsa");
    // Has to go before the next client is created, which would otherwise pick id_dsa as its
    // default key.
    fs::remove(home_.path() + "/.ssh/id_dsa");

    auto client = SSHClient::create(conn_string());
    EXPECT_EQ(client->private_key(), home_.path() + "/.ssh/id_ed25519");
    EXPECT_TRUE(client->running()) << client->message();

    // "~/" is expanded, and a password wins over a key path.
    SSHClient tilde(conn_string(), std::nullopt, std::string("~/.ssh/id_ed25519"));
    // The constructor alone settles the path; no login is needed to read it back.
    EXPECT_EQ(tilde.private_key(), home_.path() + "/.ssh/id_ed25519");
    // No such key file exists in this home, so a running client shows that the password was used.
    auto both = SSHClient::create(conn_string(), sshd_->password(), std::string("~/no/such/key"));
    EXPECT_TRUE(both->running()) << both->message();
}

// Moves on by one character after a match, so overlapping matches count: "aa" is found twice in
// "aaa".
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A refused login is tried once per connect: typing into the tab that shows
// the refusal does not try the same password (or key) again, each time
// bringing a server's lockout nearer.
TEST_F(SshConnect, ARefusedLoginIsTriedOncePerConnect) {
    const fs::path stranger = home_.path() + "/stranger_key";
    // A well-formed key that the server was never given, so the refusal comes from the server and
    // not from loading the file.
    ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + stranger.string()).c_str()), 0);
    const struct {
        const char* name;
        std::optional<std::string> password;
        std::optional<std::string> key;
        const char* logged;
    } cases[] = {
        {"password", std::string("not the password"), std::nullopt, "Failed password for "},
        {"key", std::nullopt, stranger.string(), "Failed publickey for "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server's log also holds refusals from earlier cases and tests, so the difference is
        // compared: 2 before and 3 after gives 1.
        const std::size_t before = count_of(sshd_->log_text(), c.logged);
        auto client = SSHClient::create(conn_string(), c.password, c.key);
        EXPECT_FALSE(client->running());
        EXPECT_NE(client->message().find("Access denied"), std::string::npos) << client->message();
        // If each of these three inputs logged in again, the difference below would be 4 instead
        // of 1.
        for (const char* typed : {"\r", "l", "s\r"})
            client->send_to_channel(typed, true);
        EXPECT_EQ(count_of(sshd_->log_text(), c.logged) - before, 1u) << sshd_->log_text();
    }
    // A new client (the tab opened again) tries again, once.
    const std::size_t before = count_of(sshd_->log_text(), "Failed password for ");
    SSHClient::create(conn_string(), std::string("not the password"));
    EXPECT_EQ(count_of(sshd_->log_text(), "Failed password for ") - before, 1u);
}

TEST_F(SshConnect, HostKeysAreTrustedOnFirstContactAndCheckedAfter) {
    // This home has no known_hosts entry for the server yet, so the key is accepted and recorded
    // as one line.
    auto first = create_ssh_connection(sshd_->host(), sshd_->user(), sshd_->port(), sshd_->password(),
                                       std::nullopt, std::nullopt);
    ASSERT_TRUE(first.connection) << first.error;
    EXPECT_EQ(known_hosts_lines(), 1u);
    first.connection.reset();
    auto again = create_ssh_connection(sshd_->host(), sshd_->user(), sshd_->port(), sshd_->password(),
                                       std::nullopt, std::nullopt);
    ASSERT_TRUE(again.connection) << again.error;
    // Still one line: the second contact matched the recorded key and did not append it again.
    EXPECT_EQ(known_hosts_lines(), 1u);

    // The recorded line is for this host and port. The new key conflicts with it only if the
    // server comes back on the same port; on another port it would count as a first contact.
    sshd_->restart(/*new_host_key=*/true);
    auto client = SSHClient::create(conn_string(), sshd_->password());
    EXPECT_FALSE(client->client());
    const std::string text = client->message();
    EXPECT_NE(text.find("[127.0.0.1]:" + std::to_string(sshd_->port())), std::string::npos) << text;
    EXPECT_NE(text.find("ssh-ed25519"), std::string::npos) << text;
    // Read after the restart, so this is the fingerprint of the key that was just refused.
    EXPECT_NE(text.find(sshd_->host_key_fingerprint()), std::string::npos) << text;
    // A refused key must not be added to known_hosts.
    EXPECT_EQ(known_hosts_lines(), 1u);
}

TEST_F(SshConnect, SilentPortTimesOut) {
    // Lives to the end of the test, so the port stays open while the client waits on it.
    test::SilentListener silent;
    auto client =
        SSHClient::create(create_ssh_string(silent.host(), "nobody", silent.port()), std::string("pw"));
    EXPECT_FALSE(client->client());
    EXPECT_FALSE(client->running());
    // Checking for "Timeout" tells a server that never answers from a refused login or a changed
    // host key.
    EXPECT_NE(client->message().find("Timeout"), std::string::npos) << client->message();
    // A failed client is not used for commands.
    EXPECT_EQ(client->execute_command("true"), std::nullopt);
}

}  // namespace
}  // namespace tarvex
