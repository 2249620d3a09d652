// SftpSession and the transfers on it against SFTP servers that misbehave:
// tests/support/hostile_sftp_server.py, run by a test sshd in place of the
// system's sftp-server.

#include "sshutils/sftp_session.h"
#include "sshutils/sftp_transfer.h"
#include "sshutils/ssh_connect.h"
#include "stalled_peer.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarvex {
namespace {

namespace fs = std::filesystem;

// Each test calls start() first, because the fault is chosen per test. Members are destroyed in
// reverse order, so the fixture lets go of its connection before the server stops and the folders
// go.
class HostileSftpTest : public ::testing::Test {
  protected:
    // Connects to a test sshd whose sftp subsystem is the hostile server
    // with the fault `mode`.
    void start(const std::string& mode) {
        sshd_ = std::make_unique<test::SshdFixture>(
            std::string("/usr/bin/python3 ") + TARVEX_TEST_SUPPORT_DIR + "/hostile_sftp_server.py " + mode);
        auto result = create_ssh_connection(sshd_->host(), sshd_->user(), sshd_->port(), sshd_->password(),
                                            std::nullopt, std::nullopt);
        // A fatal assertion only returns from start(). Callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE, or they would go on with a null conn_.
        ASSERT_TRUE(result.connection) << result.error;
        conn_ = result.connection;
    }

    test::TempHome home_;
    test::TempDir local_{"/tmp", "tx-hostile-"};
    std::unique_ptr<test::SshdFixture> sshd_;
    std::shared_ptr<SshConnection> conn_;
};

TEST_F(HostileSftpTest, ReplyShorterThanItsHeaderBreaksTheSession) {
    ASSERT_NO_FATAL_FAILURE(start("zero-length"));
    const std::vector<std::pair<std::string, std::function<void(SftpSession&)>>> requests = {
        {"stat", [](SftpSession& s) { s.stat("/"); }},
        {"list", [](SftpSession& s) { s.list("/"); }},
        {"list_many",
         [](SftpSession& s) {
             s.list_many({"/", "/tmp"});
         }},
    };
    for (const auto& [name, request] : requests) {
        // A new session for each request, as the one before is broken by its bad reply; the
        // connection is shared by all three.
        SftpSession session(conn_);
        std::string error;
        EXPECT_TRUE(test::ends_within(
            [&] {
                // The text is kept for the check below. A request that returns normally leaves it
                // empty, which fails the comparison.
                try {
                    request(session);
                } catch (const std::exception& e) {
                    error = e.what();
                }
            },
            [&] { conn_->disconnect(); }))
            << name;
        EXPECT_EQ(error, "Bad SFTP reply") << name;
        try {
            // The different text matters: it shows that the session refuses by itself instead of
            // reading another faulty reply.
            session.stat("/");
            ADD_FAILURE() << name << ": a broken session answered";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "SFTP session out of step") << name;
        }
    }
}

TEST_F(HostileSftpTest, FailedRemoteCloseFailsTheTransferWithItsText) {
    ASSERT_NO_FATAL_FAILURE(start("close-fails"));
    const fs::path source = local_.path() / "up.txt";
    // The temporary stream closes at the end of the statement, so all 14 bytes are on disk before
    // the upload starts.
    std::ofstream(source) << "local content\n";
    std::string lines;
    auto receiver = [&](const std::string& text) { lines += text; };

    // A server may report a failed write only at close, so a transfer whose data all went through
    // must still not count as done.
    const TransferResult up = SftpTransfer(conn_, receiver).upload_file(source.string(), "/folder/up.txt");
    EXPECT_EQ(up.errinfo, "Failure: /folder/up.txt");

    const fs::path dest = local_.path() / "down.txt";
    const TransferResult down =
        SftpTransfer(conn_, receiver).download_file("/folder/down.txt", dest.string());
    EXPECT_EQ(down.errinfo, "Failure: /folder/down.txt");
    // The error also reaches the progress receiver, on a line of its own. Both transfers append to
    // the same text, so the search names the download's path.
    EXPECT_NE(lines.find("\r\nFailure: /folder/down.txt\r\n"), std::string::npos) << lines;

    // The same server's reads and writes work: only the close failed.
    SftpSession session(conn_);
    EXPECT_TRUE(session.stat("/folder").is_directory());
}

}  // namespace
}  // namespace tarvex
