// A web host's scheduled runs move files only within their team's work
// folder, as a client's tasks do: the team object the scheduler keeps runs
// the team data file's transfer tasks against a real sshd.

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "apis/api_scheduler.h"
#include "consts/consts.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"
#include "support/text_files.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;

// Runs three stored transfer tasks through one ApiScheduler while IS_WEB_HOST is on, and checks
// both the reply and the disk after each. The constructor writes the server and the tasks to
// teams/t9.json, then sets the team id and reloads the session, which lets run() name a task by
// its key alone. Two tasks reach outside work/t9 and must fail with nothing copied; the third must
// succeed. The flag is global to the process, so the destructor puts it back.
class ScheduledTransfers : public ::testing::Test {
  protected:
    ScheduledTransfers() {
        IS_WEB_HOST = true;
        const uid_t uid = ::getpwnam(sshd_.user().c_str())->pw_uid;
        // The upload task writes here as the sshd user, so that user must own the folder.
        // Otherwise a missing "loot" could come from file permissions rather than from the refusal
        // under test. A group of -1 leaves the group unchanged.
        EXPECT_EQ(::chown(drop_.path().c_str(), uid, -1), 0);
        test::write_text_file(drop_.path() / "report.txt", "figures");
        test::write_text_file(fs::path(data_dir()) / "credentials.json", "{\"secret\": true}");
        const Json server{{"key", "s1"},
                          {"address", sshd_.host()},
                          {"port", sshd_.port()},
                          {"username", sshd_.user()},
                          {"password", sshd_.password()}};
        const Json tasks = Json::array({Json{{"key", "steal"},
                                             {"name", "steal"},
                                             {"interaction", "upload"},
                                             {"source", "~/.tarvex"},
                                             {"destination", (drop_.path() / "loot").string()}},
                                        Json{{"key", "plant"},
                                             {"name", "plant"},
                                             {"interaction", "download"},
                                             {"source", (drop_.path() / "report.txt").string()},
                                             {"destination", data_dir() + "/teams"}},
                                        Json{{"key", "fetch"},
                                             {"name", "fetch"},
                                             {"interaction", "download"},
                                             {"source", (drop_.path() / "report.txt").string()},
                                             {"destination", "inbox/"}}});
        test::write_text_file(
            fs::path(data_dir()) / "teams" / "t9.json",
            Json{{"tname", "T"}, {"servers", Json::array({server})}, {"tasks", tasks}}.dump());
        api_.set_team_id("t9");
        api_.reloadUserSession(Json::object());
    }
    ~ScheduledTransfers() override {
        // The body of the destructor runs before any member is destroyed, so the connections close
        // while the sshd is still there.
        api_.closeCombConnections(nullptr);
        IS_WEB_HOST = false;
    }

    Json run(const std::string& task) {
        return api_.callApi("callTask", Json{{"taskKey", task}, {"serverKey", "s1"}, {"runMode", "command"}});
    }

    test::TempHome home_;
    test::SshdFixture sshd_;
    test::TempDir drop_{"/tmp", "tx-sched-drop-"};
    ApiScheduler api_{"scheduler_for_t9", "TarvexScheduler/test"};
};

TEST_F(ScheduledTransfers, StayInTheTeamsWorkFolder) {
    const Json stolen = run("steal");
    EXPECT_TRUE(has_errinfo(stolen)) << stolen.dump();
    EXPECT_FALSE(fs::exists(drop_.path() / "loot"));
    const Json planted = run("plant");
    EXPECT_TRUE(has_errinfo(planted)) << planted.dump();
    EXPECT_FALSE(fs::exists(fs::path(data_dir()) / "teams" / "report.txt"));

    // This run also backs up the two refusals: it uses the same server, login and report.txt as
    // "plant", so those failures cannot be put down to a broken connection. The relative "inbox/"
    // ends up under work/t9.
    const Json fetched = run("fetch");
    ASSERT_FALSE(has_errinfo(fetched)) << fetched.dump();
    EXPECT_EQ(test::read_text_file(fs::path(data_dir()) / "work" / "t9" / "inbox" / "report.txt"), "figures");
}

}  // namespace
}  // namespace tarvex
