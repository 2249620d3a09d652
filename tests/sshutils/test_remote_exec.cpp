/*
 * Checks what comes back from the remote side: first a pure text filter over process listings,
 * then the size bound on collected answers. The filter needs no server. The bound test drives one
 * live connection through oversized command output and oversized folder listings, and between them
 * asks for a short echo, so bytes left over from a cut-off answer would show up there.
 */
#include "sshutils/remote_exec.h"
#include "sshutils/sftp_session.h"
#include "sshutils/ssh_connect.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace tarvex {
namespace {

// The terminal must match as a whole column: 1401 and 1522 only mention pts/3 in their command,
// and 1521 is on pts/30. That match alone is not enough, since root's rows and the plain "sh" on
// pts/3 are dropped too.
TEST(ProcessListing, KeepsTheLinesOfTheTerminalOnly) {
    const std::string listing =
        "tarvext+  1401  1373  0 23:12 ?        00:00:00 sshd: tarvextest@pts/3\n"
        "tarvext+  1410  1401  0 23:12 pts/3    00:00:00 -bash\n"
        "tarvext+  1500  1401  0 23:12 ?        00:00:00 sshd: tarvextest@pts/3\n"
        "tarvext+  1520  1410  0 23:13 pts/3    00:00:00 sleep 300\n"
        "tarvext+  1521  1410  0 23:13 pts/30   00:00:00 sleep 300\n"
        "tarvext+  1522  1000  0 23:13 ?        00:00:00 tail -f /var/log/pts/3\n"
        "root      1530  1410  0 23:13 pts/3    00:00:00 sudo su\n"
        "root      1531  1530  0 23:13 pts/3    00:00:00 su\n"
        "root      1532  1531  0 23:13 pts/3    00:00:00 bash\n"
        "tarvext+  1533  1410  0 23:13 pts/3    00:00:00 sh\n"
        "\n"
        "   \n";
    EXPECT_EQ(parse_ps_listing(listing, "pts/3"),
              (std::vector<std::string>{"tarvext+  1410  1401  0 23:12 pts/3    00:00:00 -bash",
                                        "tarvext+  1520  1410  0 23:13 pts/3    00:00:00 sleep 300"}));
    EXPECT_EQ(parse_ps_listing(listing, "pts/30").size(), 1u);
    EXPECT_TRUE(parse_ps_listing(listing, "pts/4").empty());
    EXPECT_TRUE(parse_ps_listing("", "pts/3").empty());
}

// A server that answers without end: every collected answer stops at the
// bound with its text, and the connection goes on serving.
TEST(CollectedAnswers, StopAtTheBoundAndTheConnectionGoesOn) {
    test::TempHome home;
    test::SshdFixture sshd;
    auto made = create_ssh_connection(sshd.host(), sshd.user(), sshd.port(), sshd.password(), std::nullopt,
                                      std::nullopt);
    ASSERT_TRUE(made.connection) << made.error;
    const auto& conn = made.connection;
    // Covers stdout alone, stderr alone, and both in turn with 20,000,000 bytes each.
    for (const std::string command : {"head -c 300000000 /dev/zero", "head -c 300000000 /dev/zero >&2",
                                      "yes | head -c 20000000; yes | head -c 20000000 >&2"}) {
        SCOPED_TRACE(command);
        try {
            run_exec(conn, command, std::nullopt);
            // A non-fatal failure, so the remaining commands still run.
            ADD_FAILURE() << "answered";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), kAnswerTooLargeText);
        }
    }
    EXPECT_EQ(run_exec(conn, "echo still here", std::nullopt).out, "still here\n");
    // Just below the bound is an answer.
    EXPECT_EQ(
        run_exec(conn, "head -c " + std::to_string(kMaxAnswerBytes) + " /dev/zero", std::nullopt).out.size(),
        kMaxAnswerBytes);

    // A folder whose listing is larger than the bound.
    test::TempDir folder("/tmp", "tx-many-");
    // Names of 201 to 205 bytes stay under the usual 255-byte limit, and 90,000 of them make over
    // 18 million bytes of names alone.
    const std::string long_name(200, 'n');
    for (int i = 0; i < 90000; ++i)
        std::ofstream(folder.path() / (long_name + std::to_string(i)));
    ::chown(folder.path().c_str(), ::getpwnam(sshd.user().c_str())->pw_uid, -1);
    SftpSession session(conn);
    try {
        session.list(folder.path().string());
        ADD_FAILURE() << "listed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), kAnswerTooLargeText);
    }
    try {
        // Uses a session of its own, so the outcome does not hang on the state the failed list
        // left behind.
        SftpSession(conn).list_many({folder.path().string()});
        ADD_FAILURE() << "listed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), kAnswerTooLargeText);
    }
    EXPECT_EQ(run_exec(conn, "echo still here", std::nullopt).out, "still here\n");
}

}  // namespace
}  // namespace tarvex
