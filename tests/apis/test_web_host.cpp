// Web hosts from the desktop: registering, verifying, schedules and their
// logs against the built account service and a built tarvex-webhost run as a
// process, with the web host's files on a real sshd's login; and installs
// that must stop at a broken Docker peer. The web host's server is this
// machine, so the test reads the login's files on disk as root.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "apis/api_desktop.h"
#include "apis/credentials.h"
#include "consts/consts.h"
#include "sshutils/websocket_ssh_client.h"
#include "support/cloud_process.h"
#include "support/cloud_suite.h"
#include "support/http_call.h"
#include "support/peer_process.h"
#include "support/schedule_logs.h"
#include "support/signed_in_team.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"
#include "support/text_files.h"
#include "support/webhost_process.h"
#include "tools/cloud_client.h"
#include "tools/json_text.h"
#include "tools/tools.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;

// Follows a web host through its life by calling the desktop object's operations and checking each
// result in the reply, in the service's list and in webhost.json on the login's disk. The fixture
// stores a task named hello, signs desktop_ in and clears the login's folder around every test. A
// full run has a fixed order: register the host, sign in again to see it, write its logins, verify
// it, then set a schedule and wait for its log. BrokenDocker extends the fixture with a script in
// Docker's place that fails at a chosen step, to show what an interrupted install leaves behind.
const std::string kOrigin = "http://127.0.0.1:19790";
const std::string kOriginKey = "k1Web0host0tests0key0aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
// Known to both sides: the web host process is started with it and the service gets it as the
// host's secret. Verification relies on the two being equal.
const std::string kHostKey = "WebHostKey0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";

// Gives 0 for a path that cannot be read, which no expected mode here equals.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// On failure this is -1 as a uid and not 0, because 0 would look like a file owned by root.
uid_t owner_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// The origin whose key the suite's account service holds.
struct Origin {
    static std::string origin() { return kOrigin; }
    static std::string key() { return kOriginKey; }
};

class WebHost : public test::CloudSuite<Origin> {
  protected:
    // The remote folder is cleared before anything else, so that no webhost.json of an earlier
    // test is there when a web host process starts on it.
    void SetUp() override {
        remote_clean();
        static int accounts = 0;
        team_ = std::make_unique<test::SignedInTeam>(*cloud_, *sshd_, kOrigin, kOriginKey,
                                                     "host" + std::to_string(++accounts) + "@example.org");
        token_ = team_->token();
        tid_ = team_->team_id();
        // Stored directly at the service, before sign_in, so that the session loaded below already
        // has the task. The shell has to work out 6*7, so "hello-42 done" in a log proves that the
        // command ran and was not just copied.
        cloud("POST", "/user/tasks",
              Json{{"tasks", Json::array({Json{{"key", "hello"},
                                               {"name", "hello"},
                                               {"cmds", Json::array({"echo hello-$((6*7)) done"})}}})}});
        sign_in();
    }

    void TearDown() override {
        // The connections are closed while the login's files are still there; desktop_ itself
        // lives on until the fixture is destroyed.
        desktop_.closeCombConnections(nullptr);
        remote_clean();
        team_.reset();
    }

    Json login() const { return team_->login(); }
    Json server_record(const std::string& key) const { return team_->server_record(key); }
    Json cloud(const std::string& method, const std::string& path, const Json& body) const {
        return team_->cloud(method, path, body);
    }
    // The default makes an account without a "sites" field compare equal to an empty list.
    Json service_sites() const {
        return cloud("POST", "/user/test", Json::object()).value("sites", Json::array());
    }

    std::string sign_in() { return team_->sign_in(desktop_); }

    static fs::path account_home() { return test::TestAccount::get().home(); }
    static fs::path remote_data() { return account_home() / ".tarvex"; }
    // Removes the whole data folder, the Docker script with its notes, and any environment files
    // in the home folder. The script appends to its call list, so a leftover list would mix the
    // calls of two tests. With the error_code overloads, absent paths are no failure.
    static void remote_clean() {
        std::error_code ec;
        fs::remove_all(remote_data(), ec);
        fs::remove_all(account_home() / "docker-standin", ec);
        for (const auto& entry : fs::directory_iterator(account_home(), ec)) {
            if (entry.path().filename().string().starts_with(".tarvex-webhost-"))
                fs::remove(entry.path(), ec);
        }
    }

    test::TempHome home_;
    std::unique_ptr<test::SignedInTeam> team_;
    std::string token_;
    std::string tid_;
    ApiDesktop desktop_{"token", get_custom_user_agent()};
};

TEST_F(WebHost, VerifiedWebHostRunsAScheduleSetFromTheDesktopAndAnswersItsLog) {
    // The process works in the same folder that the desktop writes to over SSH, so a file sent by
    // the desktop is the one the web host reads.
    test::WebhostProcess webhost(remote_data(), kHostKey, cloud_->url());
    const std::string tbh = webhost.tbh();
    // Registered as an installation would register it.
    ASSERT_FALSE(
        has_errinfo(cloud("POST", "/user/webhosts",
                          Json{{"tbh", tbh}, {"target", "s1"}, {"secret", kHostKey}, {"title", "t"}})));
    // The session loaded in SetUp dates from before the registration and has no such host, so it
    // is loaded again.
    sign_in();
    // The web host's logins, written to its server through the desktop.
    ASSERT_FALSE(has_errinfo(
        desktop_.callApi("set_credentials", Json{{"tbh", tbh},
                                                 {"team_id", tid_},
                                                 {"credentialListing", Json::array({login()})},
                                                 {"credentialMapping", {{tid_, {{"s1", "login"}}}}}})));

    // Verification also writes the host's configuration: webhost.json is checked right after it,
    // owned by the login and closed to others, although the test itself runs as root.
    const Json verified = desktop_.callApi("verifyWebHost", Json{{"tbh", tbh}});
    ASSERT_FALSE(has_errinfo(verified)) << verified.dump();
    ASSERT_EQ(verified["sites"].size(), 1u);
    EXPECT_EQ(verified["sites"][0]["verified"], true);
    EXPECT_EQ(verified["team0"], tid_) << "the reply merged into the session";
    const fs::path config = remote_data() / "webhost.json";
    EXPECT_EQ(mode_of(config), 0600u);
    EXPECT_EQ(owner_of(config), ::getpwnam(sshd_->user().c_str())->pw_uid);
    EXPECT_EQ(parse_json_or_discarded(test::read_text_file(config))["tbh"], tbh);

    // Milliseconds since the epoch, the unit of the schedule's start.
    const long long now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    // The start lies five seconds in the past, so the one-time schedule is due as soon as the web
    // host loads it. The action joins the task key hello and the server key s1, both set up
    // earlier.
    const Json item{
        {"title", "say hello"}, {"type", "one_time"},    {"tname", "Team"},        {"tid", tid_},
        {"running", true},      {"action", ":hello@s1"}, {"start", now_ms - 5000}, {"runMode", "command"}};
    const Json scheduled = desktop_.callApi("setSchedule", Json{{"tbh", tbh}, {"schedule", item}});
    ASSERT_FALSE(has_errinfo(scheduled)) << scheduled.dump();
    // The schedule has to be in the session and in the file: the desktop shows the first and the
    // web host works from the second.
    EXPECT_EQ(scheduled["sites"][0]["schedules"], Json::array({item}));
    EXPECT_EQ(parse_json_or_discarded(test::read_text_file(config))["schedules"], Json::array({item}));
    EXPECT_TRUE(fs::exists(remote_data() / "teams" / (tid_ + ".json"))) << "team data copied first";

    // The web host reloads on the verification that follows and runs it.
    const Json query{{"tbh", tbh}, {"tid", tid_}, {"page", 1}, {"pageSize", 10}};
    // The run happens in another process at its own pace, so the log is awaited and not read once.
    const Json logs = test::await_schedule_log(desktop_, query, "done");
    // Exactly one entry: a one-time schedule must not run again when the host reloads.
    ASSERT_EQ(logs.value("total", 0), 1) << logs.dump();
    EXPECT_EQ(logs["list"][0]["sch"], "say hello");
    EXPECT_NE(logs["list"][0].value("out1", "").find("hello-42 done"), std::string::npos) << logs.dump();
    EXPECT_EQ(logs["schs"][0]["title"], "say hello");

    // Another key is refused by the web host: nothing to show.
    ApiDesktop stranger{"token2", get_custom_user_agent()};
    Json session = desktop_.userSession();
    // Only the copy given to `stranger` gets the other key, so desktop_ can go on using the host
    // below.
    session["sites"][0]["secret_key"] = std::string(60, 'x');
    stranger.adopt_session_reply(session, Json::object());
    const Json refused = stranger.callApi("callFetchScheduleLogs", query);
    // Either an error or an empty list is accepted; what matters is that no log entry comes back.
    EXPECT_TRUE(has_errinfo(refused) || refused == (Json{{"list", Json::array()}, {"total", 0}}))
        << refused.dump();

    const Json deleted = desktop_.callApi("deleteSchedule", Json{{"tbh", tbh}, {"title", "say hello"}});
    ASSERT_FALSE(has_errinfo(deleted)) << deleted.dump();
    EXPECT_EQ(deleted["sites"][0]["schedules"], Json::array());
    // The file is checked as well, because a schedule left in it could still be loaded by the web
    // host.
    EXPECT_EQ(parse_json_or_discarded(test::read_text_file(config))["schedules"], Json::array());

    // Applying to teams keeps the session's servers with their logins.
    const Json applied = desktop_.callApi("applyToTeams", Json{{"tbh", tbh}, {"teams", Json::array()}});
    ASSERT_FALSE(has_errinfo(applied)) << applied.dump();
    EXPECT_EQ(applied["servers"][0]["username"], sshd_->user());

    // Last, because the operations above find the host by its tbh in the session.
    const Json removed = desktop_.callApi("deleteWebHost", Json{{"tbh", tbh}});
    ASSERT_FALSE(has_errinfo(removed)) << removed.dump();
    EXPECT_EQ(removed["sites"], Json::array());
}

TEST_F(WebHost, RegistrationAndRefusals) {
    const std::string tbh = "http://127.0.0.1:9";
    // Registered without a target, which the cases below rely on: the host is known, but there is
    // no server to install on, remove from or write to.
    const Json added = desktop_.callApi("addWebHost", Json{{"tbh", tbh}});
    ASSERT_FALSE(has_errinfo(added)) << added.dump();
    EXPECT_EQ(added["sites"][0]["tbh"], tbh);
    EXPECT_EQ(added["sites"][0]["verified"], false);
    EXPECT_EQ(desktop_.userSession()["sites"], added["sites"]);

    // A web host that does not answer is not verified; the service's reply
    // is the result and the session keeps what it had.
    const Json not_verified = desktop_.callApi("verifyWebHost", Json{{"tbh", tbh}});
    EXPECT_TRUE(has_errinfo(not_verified));
    EXPECT_EQ(desktop_.userSession()["sites"], added["sites"]);

    // The reply of a log query that cannot be asked, either because the host is unknown or because
    // the session has no key for it. It has the form of a normal empty page, so the caller needs
    // no special case.
    const Json nothing{{"list", Json::array()}, {"total", 0}};
    struct Case {
        const char* operation;
        Json params;
        Json expected;
    };
    // The host added above has to stay registered through all rows: it turns "Site not found" into
    // "Target not found" for the second uninstall. In the webhook secret, the line break would
    // start another variable, since the environment file has one per line.
    const Case cases[] = {
        {"uninstallWebHost", {{"tbh", "http://127.0.0.1:8"}}, {{"errinfo", "Site not found"}}},
        {"uninstallWebHost", {{"tbh", tbh}}, {{"errinfo", "Target not found"}}},
        {"installWebHost", {{"target", "s1"}}, {{"errinfo", "Missing tbh"}}},
        {"installWebHost", {{"tbh", tbh}}, {{"errinfo", "Missing target"}}},
        {"installWebHost",
         {{"tbh", tbh}, {"target", "s1"}, {"github_hook_secret", "a\nGITHUB_WEBHOOK_SECRET=b"}},
         {{"errinfo", "The GitHub webhook secret must be a single line"}}},
        {"callFetchScheduleLogs", {{"tbh", tbh}}, nothing},
        {"callFetchScheduleLogs", {{"tbh", "http://127.0.0.1:8"}}, nothing},
        {"setSchedule",
         {{"tbh", tbh}, {"schedule", {{"type", "one_time"}}}},
         {{"errinfo", "Missing schedule title"}}},
        {"openWebHost", {{"tbh", "file:///etc/passwd"}}, nullptr},
    };
    for (const Case& c : cases)
        EXPECT_EQ(desktop_.callApi(c.operation, c.params), c.expected)
            << c.operation << " " << c.params.dump();
    EXPECT_EQ(desktop_.combinedConnectionCount(), 0u) << "no refusal opened a connection";
    EXPECT_FALSE(fs::exists(remote_data() / "webhost.json")) << "no target: nothing written";

    // With a key but no web host answering: nothing to show.
    Json session = desktop_.userSession();
    session["sites"][0]["secret_key"] = kHostKey;
    desktop_.adopt_session_reply(session, load_local_credentials());
    EXPECT_EQ(desktop_.callApi("callFetchScheduleLogs", Json{{"tbh", tbh}}), nothing);
}

// A stand-in for the Docker client on the login's side, reached through the
// connection's Docker prefix: it records each call and its environment
// file's mode, and fails the sub-command named in its `fail` file the way
// the client does.
class BrokenDocker : public WebHost {
  protected:
    // The base SetUp goes first: it deletes the script's folder and loads the session that holds
    // s1, and both the script and the connection below depend on that.
    void SetUp() override {
        WebHost::SetUp();
        dir_ = account_home() / "docker-standin";
        fs::create_directories(dir_);
        // The script works from its own folder. It adds its arguments as one line to `calls`, and
        // for `run` also the mode of the file named after --env-file. Then it compares its first
        // two arguments with `fail`: for "run --name" a call `run --name zorezo ...` prints the
        // error and exits with 125. A `ps` prints nothing, as if there were no containers, and
        // other calls succeed.
        test::write_text_file(dir_ / "docker", R"SH(#!/bin/sh
dir=$(dirname "$0")
printf '%s\n' "$*" >> "$dir/calls"
if [ "$1" = run ]; then
  prev=
  for a in "$@"; do
    [ "$prev" = --env-file ] && stat -c 'env file %a' "$a" >> "$dir/calls"
    prev=$a
  done
fi
if [ "$1 $2" = "$(cat "$dir/fail" 2>/dev/null)" ]; then
  echo "Error response from daemon: $1 refused" >&2
  exit 125
fi
[ "$1" = ps ] && exit 0
echo "done $1"
)SH");
        const uid_t uid = ::getpwnam(sshd_->user().c_str())->pw_uid;
        // The folder is given to the login because `calls` does not exist yet, and creating it
        // needs write access to the folder.
        ASSERT_EQ(::chown(dir_.c_str(), uid, -1), 0);
        ASSERT_EQ(::chmod((dir_ / "docker").c_str(), 0755), 0);
        // The connection has to exist before its prefix can be set. The install then uses this
        // same connection to s1 and so reaches the script.
        ASSERT_FALSE(has_errinfo(desktop_.createCombConnection("s1")));
        // The prefix is put directly before the word docker, so it needs the final slash to give
        // the path of the script.
        desktop_.combinedConnection("s1")->setDockerPrefixes(dir_.string() + "/", std::nullopt);
    }

    // `call` must be exactly the first two words of the command line, such as "pull
    // tarvex/webhost"; a longer or shorter text matches nothing and the install would not fail.
    void fail(const std::string& call) { test::write_text_file(dir_ / "fail", call); }
    std::string calls() const { return test::read_text_file(dir_ / "calls"); }
    // Looks in the login's home folder, where the install puts the environment file under a name
    // that starts with this prefix.
    bool env_file_left() const {
        for (const auto& entry : fs::directory_iterator(account_home()))
            if (entry.path().filename().string().starts_with(".tarvex-webhost-"))
                return true;
        return false;
    }

    // Every test runs the same install, so the step that fails is the only difference. The secret
    // has a text that is easy to search for in the recorded calls.
    Json install() {
        return desktop_.callApi("installWebHost", Json{{"tbh", "http://127.0.0.1:9"},
                                                       {"target", "s1"},
                                                       {"github_hook_secret", "gh-secret"},
                                                       {"initScript", "echo one\necho two\necho three"}});
    }

    fs::path dir_;
};

TEST_F(BrokenDocker, FailedPullChangesNothingAndRegistersNothing) {
    fail("pull tarvex/webhost");
    const Json result = install();
    // The client's error line becomes the result's text, without the exit code or anything in
    // front.
    EXPECT_EQ(result, (Json{{"errinfo", "Error response from daemon: pull refused"}}));
    // Comparing the whole list proves that the pull comes first and that an existing container
    // would not have been touched.
    EXPECT_EQ(calls(), "pull tarvex/webhost\n") << "nothing removed, nothing run";
    EXPECT_FALSE(env_file_left());
    EXPECT_EQ(service_sites(), Json::array());
}

TEST_F(BrokenDocker, FailedRunRemovesTheSecretsAndRegistersNothing) {
    // The pull succeeds here, so the install gets as far as the environment file and the
    // container.
    fail("run --name");
    const Json result = install();
    EXPECT_EQ(result, (Json{{"errinfo", "Error response from daemon: run refused"}}));
    const std::string made = calls();
    // The two lines are searched as one text, so the container list must be asked for directly
    // after the pull.
    EXPECT_NE(made.find("pull tarvex/webhost\nps -a "), std::string::npos) << made;
    EXPECT_NE(made.find("\nrun --name zorezo -p 19790:19790 --env-file .tarvex-webhost-"), std::string::npos)
        << made;
    // Noted by the script while `run` was being called, the only moment to see this mode, since
    // the file is gone once the install returns.
    EXPECT_NE(made.find("\nenv file 600\n"), std::string::npos) << made;
    // `calls` has every argument of every call, so the secret can have travelled only in the file.
    EXPECT_EQ(made.find("gh-secret"), std::string::npos) << "no secret on a command line";
    // After a failed run there is no container to set up, so the init script must not be tried.
    EXPECT_EQ(made.find("exec"), std::string::npos) << made;
    EXPECT_FALSE(env_file_left());
    // The mounted data folder is the login's own.
    for (const fs::path& folder : {remote_data(), remote_data() / "teams"}) {
        EXPECT_EQ(mode_of(folder), 0700u) << folder;
        EXPECT_EQ(owner_of(folder), ::getpwnam(sshd_->user().c_str())->pw_uid) << folder;
    }
    // A host that never ran must not appear in the service's list, so registration has to come
    // after the container steps.
    EXPECT_EQ(service_sites(), Json::array());
}

TEST_F(BrokenDocker, FailedSetUpStopsBeforeTheRestart) {
    // Pull and run both succeed, so in this test a container has been started when the set-up
    // fails inside it.
    fail("exec zorezo");
    Json result = install();
    EXPECT_EQ(result, (Json{{"errinfo", "Error response from daemon: exec refused"}}));
    EXPECT_EQ(calls().find("restart"), std::string::npos) << "set-up failed: no restart";
    // A started container is not enough: the host is registered only if its set-up went through as
    // well.
    EXPECT_EQ(service_sites(), Json::array());
}

}  // namespace
}  // namespace tarvex
