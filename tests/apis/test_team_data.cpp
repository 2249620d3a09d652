// Team data editing, import and export, and the credentials files of this
// machine and of web hosts: the API objects against the built account
// service over real HTTP and a real sshd on 127.0.0.1. The web hosts'
// server is this machine, so the test checks their files on disk as root.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apis/api_desktop.h"
#include "apis/api_over_http.h"
#include "apis/credentials.h"
#include "apis/server_entry.h"
#include "consts/consts.h"
#include "support/cloud_process.h"
#include "support/cloud_suite.h"
#include "support/http_call.h"
#include "support/peer_process.h"
#include "support/signed_in_team.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"
#include "support/text_files.h"
#include "tools/cloud_client.h"
#include "tools/json_text.h"
#include "tools/tools.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;

// Every test drives an API object through callApi by operation name, then compares up to three
// places: the reply, the session held in the object, and what the service or the disk holds
// afterwards. SetUp makes a new account and team and signs api_ in; a test that needs another
// identity builds a second object and loads a session into it. Web host files are reached over SSH
// through the server record s1, so those tests first put a list of sites into the session with
// set_sites and then look in the test login's data folder. That folder is shared between tests, so
// it is emptied before and after each one.
const std::string kOrigin = "http://127.0.0.1:19790";
// The same pair goes to the suite through Origin, to SignedInTeam in SetUp and to the short-lived
// service of the refusal test, so a change here reaches all three together.
const std::string kOriginKey = "k1Team0data0tests0key0aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const char kBrowser[] = "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0";

// Permission bits of a path, or 0 when stat fails, so that a file that is not there fails a
// comparison with 0600 instead of throwing.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    // The mask drops the file type and keeps the set-id and sticky bits: a regular file with
    // st_mode 0100600 gives 0600, and a stray set-id bit would still show.
    return st.st_mode & 07777;
}

// The desktop object with its file dialogs answered by the test: the window
// itself is not what these tests are about.
class DialogDesktop : public ApiDesktop {
  public:
    DialogDesktop() : ApiDesktop("token", get_custom_user_agent()) {}
    // An answer left empty acts as a cancelled dialog. Set it before callApi, because the dialog
    // is answered inside that call.
    std::optional<std::string> open_answer;
    std::optional<std::string> save_answer;

  protected:
    std::optional<std::string> dialog_choose_file() override { return open_answer; }
    std::optional<std::string> dialog_choose_file_write() override { return save_answer; }
};

// The origin whose key the suite's account service holds.
struct Origin {
    static std::string origin() { return kOrigin; }
    static std::string key() { return kOriginKey; }
};

// The account service and sshd come from the suite, while the temporary home, team and API object
// belong to one test, since GoogleTest builds a new fixture object for each.
class TeamData : public test::CloudSuite<Origin> {
  protected:
    void SetUp() override {
        // Static, so the count goes on across fixture objects: the first test signs up user1, the
        // next user2. Without it a later test would meet an account that already has another
        // test's servers and tasks.
        static int accounts = 0;
        team_ = std::make_unique<test::SignedInTeam>(*cloud_, *sshd_, kOrigin, kOriginKey,
                                                     "user" + std::to_string(++accounts) + "@example.org");
        token_ = team_->token();
        tid_ = team_->team_id();
        // Has to come before any set_sites, which edits the session already held by the object.
        sign_in(api_);
        // Covers files left by a run that ended before its TearDown.
        remote_clean();
    }

    void TearDown() override {
        // api_ is a member and outlives TearDown, so its connections are closed by hand here,
        // before the remote files and the team go.
        api_.closeCombConnections(nullptr);
        remote_clean();
        team_.reset();
    }

    Json server_record(const std::string& key) const { return team_->server_record(key); }
    // Talks to the service directly, past api_ and its session, which lets a test see or prepare
    // what the service itself stores.
    Json cloud(const std::string& method, const std::string& path, const Json& body) const {
        return team_->cloud(method, path, body);
    }

    // Asked anew on each call, so it shows the stored lists and not a copy that an API object may
    // have kept.
    Json service_session() const { return cloud("POST", "/user/test", Json::object()); }

    // The account's session loaded by `api`; the team id.
    std::string sign_in(ApiTarvex& api) const { return team_->sign_in(api); }

    // The session as it is with `sites` as its web hosts.
    void set_sites(ApiTarvex& api, const Json& sites) const {
        // Works on a copy of the whole session and replaces one field, so servers, tasks and
        // access rights stay as they were. No request goes to the service here: the web hosts
        // exist only in the session of `api`.
        Json session = api.userSession();
        session["sites"] = sites;
        // The local credentials go in with the session because s1 needs its login before any web
        // host file can be reached over SSH.
        api.adopt_session_reply(session, load_local_credentials());
    }

    // `target` is the key of the server that holds the web host's files. In these tests "s1" names
    // the team's server, "elsewhere" names none of them, and an empty text means no server at all.
    static Json site(const std::string& tbh, const std::string& target, bool verified) {
        return Json{{"tbh", tbh}, {"target", target}, {"verified", verified}};
    }

    // The web hosts' files: the test login's own data folder.
    static fs::path remote_data() { return test::TestAccount::get().home() / ".tarvex"; }
    // One file per team, named by the team id, so it is usable only after SetUp has filled tid_.
    fs::path remote_team_file() const { return remote_data() / "teams" / (tid_ + ".json"); }
    // The error_code overloads keep absent files from throwing. Only the contents go: the data
    // folder itself stays, so whether it exists at the start of a test depends on what ran before.
    static void remote_clean() {
        std::error_code ec;
        fs::remove_all(remote_data() / "teams", ec);
        fs::remove(remote_data() / "credentials.json", ec);
    }

    // Declared first so that the temporary home is in place before the API object is built and is
    // removed after it is destroyed.
    test::TempHome home_;
    std::unique_ptr<test::SignedInTeam> team_;
    std::string token_;
    std::string tid_;
    ApiOverHttp api_{"browser", kBrowser};
};

TEST_F(TeamData, RefusalsComeBeforeAnythingIsSentOrRead) {
    ApiOverHttp reader{"reader", kBrowser};
    Json session = api_.userSession();
    // Only this object's copy of the session loses the right; the service still regards the
    // account as a writer. A refusal to `reader` therefore comes from the API object itself.
    session["accesses"]["writable"] = false;
    reader.adopt_session_reply(session, Json::object());
    struct Case {
        ApiTarvex* api;
        const char* operation;
        Json params;
        std::string expected;
    };
    // The rows with `reader` fail on the access right, whatever the operation. The rows with api_
    // have that right, so there the cause is the list name, the absent file or the private key
    // path.
    const Case cases[] = {
        {&reader,
         "importTo",
         {{"what", "servers"}, {"items", Json::array({server_record("x")})}},
         "Writable access denied"},
        {&reader, "exportFrom", {{"what", "tasks"}, {"filename", "t.json"}}, "Writable access denied"},
        {&reader, "addServer", {{"serverObject", server_record("x")}}, "Writable access denied"},
        {&reader, "addTask", {{"name", "t"}, {"cmds", {"ls"}}}, "Writable access denied"},
        {&reader, "deleteServer", {{"key", "s1"}}, "Writable access denied"},
        {&reader, "deleteTask", {{"key", "t"}}, "Writable access denied"},
        {&reader, "deletePipeline", {{"key", "p"}}, "Writable access denied"},
        {&api_, "importTo", {{"what", "tname"}, {"items", Json::array()}}, "Invalid operation"},
        {&api_, "exportFrom", {{"what", "tname"}}, "Invalid operation"},
        {&api_, "importTo", {{"what", "tasks"}}, "Please give a file to import"},
        {&api_, "exportFrom", {{"what", "tasks"}}, "Please give a file to export"},
        {&api_,
         "addServer",
         {{"serverObject", {{"key", "x"}, {"prikey", "~/no-such-key"}}}},
         "Private key file not found: ~/no-such-key"},
    };
    for (const Case& c : cases) {
        // Whole replies are compared, so an extra field beside errinfo fails too. The parentheses
        // around the expected value keep the macro from splitting it at the comma inside the
        // braces.
        EXPECT_EQ(c.api->callApi(c.operation, c.params), (Json{{"errinfo", c.expected}}))
            << c.operation << " " << c.params.dump();
    }
    // Browser file names stay inside the export folder.
    for (const char* name : {"../credentials.json", "/etc/passwd", "..", "a/b.json"}) {
        // Four ways out of one flat folder: a parent step, an absolute path, the bare parent and a
        // subfolder. Only the start of the message is checked, up to and including the name.
        for (const char* operation : {"importTo", "exportFrom"}) {
            const Json refused = api_.callApi(operation, Json{{"what", "servers"}, {"filename", name}});
            EXPECT_TRUE(text_of(refused, "errinfo").starts_with(std::string("Invalid file name: ") + name))
                << operation << " " << refused.dump();
        }
    }
    // An addServer that got through would show as "x" here, and the deleteServer of s1 would have
    // emptied the list.
    EXPECT_EQ(service_session()["servers"], Json::array({server_record("s1")}));
}

// Two outcomes are kept apart: input that holds no list gives an empty object without errinfo,
// while text that cannot be parsed gives an errinfo.
TEST_F(TeamData, ImportOfSomethingThatIsNotAListSendsNothing) {
    // Valid JSON whose list sits one level down. The import does not search inside the record for
    // it.
    test::write_text_file(fs::path(data_dir()) / "exports" / "record.json", R"({"servers": []})");
    EXPECT_EQ(api_.callApi("importTo", Json{{"what", "servers"}, {"filename", "record.json"}}),
              Json::object());
    EXPECT_EQ(api_.callApi("importTo", Json{{"what", "servers"}, {"filename", "missing.json"}}),
              Json::object());
    // The inner braces build the object {"key": "x"}, not a list, so this is the same case as
    // record.json without a file.
    EXPECT_EQ(api_.callApi("importTo", Json{{"what", "servers"}, {"items", {{"key", "x"}}}}), Json::object());
    DialogDesktop desktop;
    sign_in(desktop);
    EXPECT_EQ(desktop.callApi("importTo", Json{{"what", "servers"}}), Json::object()) << "dialog cancelled";
    EXPECT_EQ(service_session()["servers"], Json::array({server_record("s1")}));
    // The session is checked as well as the service: an empty reply must not be adopted as a
    // session without servers.
    EXPECT_EQ(api_.userSession()["servers"][0]["key"], "s1");

    // Text that is not JSON is a failure with its text.
    test::write_text_file(fs::path(data_dir()) / "exports" / "broken.json", "[{");
    EXPECT_TRUE(has_errinfo(api_.callApi("importTo", Json{{"what", "tasks"}, {"filename", "broken.json"}})));
}

TEST_F(TeamData, ExportedListImportedAgainIsTheSameList) {
    // The accented letter is there for the export's encoding: é is U+00E9 and has to leave as an
    // ASCII escape.
    const Json task{{"key", "t1"}, {"name", "déploy"}, {"cmds", {"ls"}}};
    ASSERT_FALSE(has_errinfo(api_.callApi("addTask", task)));
    // A successful export has nothing to return, so its reply is null, unlike the empty object of
    // an import without a list.
    ASSERT_EQ(api_.callApi("exportFrom", Json{{"what", "tasks"}, {"filename", "tasks.json"}}), nullptr);
    const fs::path exported = fs::path(data_dir()) / "exports" / "tasks.json";
    // The arguments of dump mean an indent of four spaces and ASCII output only. The next check
    // looks for the literal escape, so it does not depend on dump behaving the same on both sides.
    EXPECT_EQ(test::read_text_file(exported), Json::array({task}).dump(4, ' ', true));
    EXPECT_NE(test::read_text_file(exported).find("d\\u00e9ploy"), std::string::npos);
    EXPECT_EQ(mode_of(exported), 0600u);
    EXPECT_EQ(mode_of(exported.parent_path()), 0700u);
    EXPECT_EQ(mode_of(data_dir()), 0700u);

    // The desktop: the same file through its dialogs, replaced where it is.
    DialogDesktop desktop;
    sign_in(desktop);
    // This path lies outside the exports folder: a file chosen in a dialog is not held to the rule
    // for browser file names. The old text proves that an existing file is replaced and not added
    // to.
    desktop.save_answer = (fs::path(home_.path()) / "chosen.json").string();
    test::write_text_file(*desktop.save_answer, "old");
    ASSERT_EQ(desktop.callApi("exportFrom", Json{{"what", "tasks"}}), nullptr);
    EXPECT_EQ(test::read_text_file(*desktop.save_answer), test::read_text_file(exported));
    desktop.open_answer = desktop.save_answer;
    const Json again = desktop.callApi("importTo", Json{{"what", "tasks"}});
    // Still one task: importing a list that is already there does not double it.
    EXPECT_EQ(again["tasks"], Json::array({task}));
    EXPECT_EQ(service_session()["tasks"], Json::array({task}));
    // The browser object reads by name from the exports folder, where its own export put the file.
    EXPECT_EQ(api_.callApi("importTo", Json{{"what", "tasks"}, {"filename", "tasks.json"}})["tasks"],
              Json::array({task}));
}

TEST_F(TeamData, ServersCarryTheirCredentialsAfterAddAndDelete) {
    // A login is found in two steps: the mapping goes from team id and server key to an alias, and
    // the listing from alias to login. Here s2 leads to "deploy", and "deploy" to the user name
    // "dep".
    const Json credentials{
        {"credentialListing", Json::array({Json{{"alias", "deploy"}, {"username", "dep"}, {"type", "key"}}})},
        {"credentialMapping", {{tid_, {{"s2", "deploy"}}}}}};
    const Json session =
        api_.callApi("addServer", Json{{"serverObject", server_record("s2")}, {"credentials", credentials}});
    ASSERT_FALSE(has_errinfo(session)) << session.dump();
    ASSERT_EQ(session["servers"].size(), 2u);
    EXPECT_EQ(session["servers"][0]["username"], sshd_->user()) << "the local file's login";
    EXPECT_EQ(session["servers"][1]["username"], "dep");
    // The "deploy" entry has no password, and the server record shows that as null.
    EXPECT_EQ(session["servers"][1]["password"], nullptr);
    EXPECT_EQ(session["servers"][1]["credAlias"], "deploy");
    // The call mapped s2 alone, so the s1 entry shows that new credentials are merged into the
    // local ones and do not replace them.
    EXPECT_EQ(session["credentials"]["credentialMapping"][tid_], (Json{{"s1", "login"}, {"s2", "deploy"}}));
    // The service keeps the server without any login.
    EXPECT_EQ(service_session()["servers"][1], server_record("s2"));

    const Json after = api_.callApi("deleteServer", Json{{"key", "s2"}});
    EXPECT_EQ(after["servers"].size(), 1u);
    // The service's list has no logins, so a user name here means they were put back on the
    // servers after the deletion's reply.
    EXPECT_EQ(after["servers"][0]["username"], sshd_->user());
    EXPECT_EQ(service_session()["servers"], Json::array({server_record("s1")}));
}

TEST_F(TeamData, RefusedOrUnansweredChangesLeaveTheListsAsTheyWere) {
    // Added before the web host is set, so a team file found later cannot come from this call. It
    // also gives the pipeline list some content that a wrong merge could lose.
    ASSERT_FALSE(has_errinfo(api_.callApi("addPipeline", Json{{"key", "p1"}, {"name", "p1"}})));
    set_sites(api_, Json::array({site("http://127.0.0.1:9", "s1", true)}));
    const Json before = api_.userSession();
    // The service refuses: a task without its key, a deletion without a key.
    EXPECT_TRUE(has_errinfo(api_.callApi("addTask", Json{{"cmds", {"ls"}}})));
    EXPECT_TRUE(has_errinfo(api_.callApi("deletePipeline", Json::object())));
    EXPECT_EQ(api_.userSession()["pipelines"], before["pipelines"]);
    EXPECT_FALSE(fs::exists(remote_team_file()));

    // The service is gone in the middle of the work.
    {
        // Started only to get a real address: the process ends with this block, and TARVEX_HOST
        // then points to a port where it no longer listens.
        test::CloudProcess doomed("", {"--allow-signup"}, Json{{kOrigin, kOriginKey}}.dump());
        TARVEX_HOST = doomed.url();
    }
    EXPECT_EQ(
        api_.callApi("importTo", Json{{"what", "servers"}, {"items", Json::array({server_record("s9")})}}),
        (Json{{"errinfo", "The account service did not answer"}}));
    // The two operations word the same failure differently: the import returns the bare message,
    // the deletion puts "Failed:" and its own name in front.
    EXPECT_EQ(api_.callApi("deleteTask", Json{{"key", "t"}}),
              (Json{{"errinfo", "Failed: (deleteTask) The account service did not answer"}}));
    // The whole session is compared, so the web host must also still be marked as verified:
    // silence from the service says nothing about the host.
    EXPECT_EQ(api_.userSession(), before);
    EXPECT_FALSE(fs::exists(remote_team_file()));
}

// Both conditions are needed, a verified web host and a target among the team's servers. One row
// meets both and each other row breaks one of them.
TEST_F(TeamData, TeamFileReachesOnlyVerifiedWebHostsOfTheTeamsServers) {
    struct Case {
        Json site;
        bool written;
    };
    const Case cases[] = {
        {site("http://127.0.0.1:9", "s1", true), true},
        {site("http://127.0.0.1:9", "s1", false), false},
        {site("http://127.0.0.1:9", "elsewhere", true), false},
        {site("http://127.0.0.1:9", "", true), false},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each round starts without the file, so its presence or absence speaks of this round
        // alone.
        remote_clean();
        set_sites(api_, Json::array({c.site}));
        // A new key per round, t1 to t4, makes each addTask an addition, so the new task is the
        // last in the list.
        const std::string name = "t" + std::to_string(++n);
        const Json task{{"key", name}, {"name", name}, {"cmds", {"ls"}}};
        ASSERT_FALSE(has_errinfo(api_.callApi("addTask", task)));
        EXPECT_EQ(fs::exists(remote_team_file()), c.written) << c.site.dump();
        if (!c.written)
            continue;
        // The file has to equal the object's own team record, and the next check makes sure that
        // this record already includes the new task and is not the one from before the call.
        EXPECT_EQ(Json::parse(test::read_text_file(remote_team_file())), api_.team_data_record());
        EXPECT_EQ(api_.team_data_record()["tasks"].back(), task);
        EXPECT_EQ(mode_of(remote_team_file()), 0600u);
        EXPECT_EQ(mode_of(remote_data() / "teams"), 0700u);
        // Deleting a task copies nothing.
        remote_clean();
        // Set again because the addition may have left this host unverified, as the next test
        // shows for a host that does not answer. An unverified host would get no file anyway, and
        // the deletion check would prove nothing.
        set_sites(api_, Json::array({c.site}));
        const Json left = api_.callApi("deleteTask", Json{{"key", name}});
        ASSERT_FALSE(has_errinfo(left));
        EXPECT_EQ(std::find(left["tasks"].begin(), left["tasks"].end(), task), left["tasks"].end());
        EXPECT_EQ(api_.userSession()["tasks"], left["tasks"]);
        EXPECT_FALSE(fs::exists(remote_team_file()));
    }
}

TEST_F(TeamData, FailedVerificationMarksOnlyThatWebHostUnverified) {
    const std::string peer_key = "webhost0key0" + std::string(40, 'z');
    // Plays the web host's side with the key that is registered for it below, so verification can
    // succeed for this address.
    test::PeerProcess peer({"/usr/bin/python3",
                            std::string(TARVEX_TEST_SUPPORT_DIR) + "/webhost_callback_peer.py", "{port}",
                            peer_key});
    const std::string good = "http://127.0.0.1:" + std::to_string(peer.port());
    const std::string bad = "http://127.0.0.1:9";
    // The second key is made a std::string explicitly: both pairs must have one type for the list
    // to be deduced.
    for (const auto& [tbh, key] : {std::pair{good, peer_key}, std::pair{bad, std::string("another key")}}) {
        // The hosts are registered with the service too, not just put into the session, so the
        // service has an address and a key for each.
        const Json sites =
            cloud("POST", "/user/webhosts", Json{{"tbh", tbh}, {"target", "s1"}, {"secret", key}});
        ASSERT_FALSE(has_errinfo(sites)) << sites.dump();
    }
    // Both start as verified, so a false afterwards is the result of this call.
    set_sites(api_, Json::array({site(good, "s1", true), site(bad, "s1", true)}));
    ASSERT_FALSE(has_errinfo(api_.callApi("addTask", Json{{"key", "t"}, {"name", "t"}})));
    const Json sites = api_.userSession()["sites"];
    EXPECT_EQ(sites[0]["verified"], true);
    EXPECT_EQ(sites[1]["verified"], false);
    // Both hosts point to s1 and so to one path: the file shows that a copy was made, not for
    // which host.
    EXPECT_TRUE(fs::exists(remote_team_file()));
}

TEST_F(TeamData, WebHostCredentialsAreReadAndWrittenOwnerOnly) {
    const std::string tbh = "http://127.0.0.1:9";
    // The second host has no server, which gives a third case beside a file not yet written and an
    // unknown host: the first two read as an empty record, and only the unknown host is an error.
    set_sites(api_, Json::array({site(tbh, "s1", true), site("http://127.0.0.1:8", "", true)}));
    const fs::path file = remote_data() / "credentials.json";
    EXPECT_EQ(api_.callApi("get_credentials", Json{{"tbh", tbh}}), Json::object()) << "missing file";
    EXPECT_EQ(api_.callApi("get_credentials", Json{{"tbh", "http://127.0.0.1:8"}}), Json::object());
    EXPECT_EQ(api_.callApi("get_credentials", Json{{"tbh", "http://elsewhere"}}),
              (Json{{"errinfo", "Server not found"}}));

    const Json listing = Json::array({Json{{"alias", "a"}, {"username", "u"}}});
    // The mapping also names the team "other", but only the entry of team_id is taken over, so
    // "other" is absent from the expected record.
    const Json written = api_.callApi(
        "set_credentials", Json{{"tbh", tbh},
                                {"team_id", tid_},
                                {"credentialListing", listing},
                                {"credentialMapping", {{tid_, {{"s1", "a"}}}, {"other", {{"x", "y"}}}}}});
    const Json expected{{"credentialListing", listing}, {"credentialMapping", {{tid_, {{"s1", "a"}}}}}};
    EXPECT_EQ(written, expected);
    // Compared byte for byte: the file is the compact dump, on one line without a final line
    // break.
    EXPECT_EQ(test::read_text_file(file), expected.dump());
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(api_.callApi("get_credentials", Json{{"tbh", tbh}}), expected);

    // A file that others could read is owner-only again after a rewrite.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    // Neither listing nor mapping is given, so the stored record has to stay as it is while the
    // file is written again.
    api_.callApi("set_credentials", Json{{"tbh", tbh}, {"team_id", tid_}});
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(test::read_text_file(file), expected.dump());

    // An empty file reads as an empty record.
    test::write_text_file(file, "");
    // The test writes as root, so the file is handed to the login, which must be able to read it.
    // A group of -1 leaves the group unchanged.
    ASSERT_EQ(::chown(file.c_str(), ::getpwnam(sshd_->user().c_str())->pw_uid, -1), 0);
    EXPECT_EQ(api_.callApi("get_credentials", Json{{"tbh", tbh}}), Json::object());
}

TEST_F(TeamData, FailedReadOfWebHostCredentialsNeverOverwrites) {
    const std::string tbh = "http://127.0.0.1:9";
    set_sites(api_, Json::array({site(tbh, "s1", true)}));
    const fs::path file = remote_data() / "credentials.json";
    // Another team's entry is what would be lost if a failed read were taken for an empty record
    // and then written back.
    const std::string others =
        Json{{"credentialListing", Json::array({Json{{"alias", "other team"}}})}}.dump();
    // The login may not read it (root's own file).
    const passwd* login = ::getpwnam(sshd_->user().c_str());
    ASSERT_NE(login, nullptr);
    // The folder may be left from an earlier test or not exist yet. One made here belongs to root,
    // and the login could not write in it later, so it is handed over.
    if (!fs::exists(remote_data())) {
        fs::create_directories(remote_data());
        ASSERT_EQ(::chown(remote_data().c_str(), login->pw_uid, login->pw_gid), 0);
    }
    test::write_text_file(file, others);
    // The login owns the folder and could still replace a file in it that it cannot read. File
    // permissions alone do not protect the content, so the write has to stop at the failed read.
    ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    const Json params{{"tbh", tbh}, {"team_id", tid_}, {"credentialListing", Json::array()}};
    EXPECT_TRUE(has_errinfo(api_.callApi("get_credentials", Json{{"tbh", tbh}})));
    EXPECT_TRUE(has_errinfo(api_.callApi("set_credentials", params)));
    EXPECT_EQ(test::read_text_file(file), others);

    // Nor does a read on a connection that has gone.
    ASSERT_EQ(::chown(file.c_str(), login->pw_uid, -1), 0);
    ApiOverHttp unreachable{"u", kBrowser};
    sign_in(unreachable);
    Json session = unreachable.userSession();
    // Changed only in this object's session, where SSH to s1 now goes to a port that is not the
    // sshd's.
    session["servers"][0]["port"] = 1;
    session["sites"] = Json::array({site(tbh, "s1", true)});
    unreachable.adopt_session_reply(session, load_local_credentials());
    EXPECT_TRUE(has_errinfo(unreachable.callApi("set_credentials", params)));
    EXPECT_EQ(test::read_text_file(file), others);
}

// Each write reads the record, changes one team's entry and writes the whole file back. Two that
// overlap without waiting for each other would both start from the same record, and the later one
// would drop the other's entry.
TEST_F(TeamData, ConcurrentWritesToOneWebHostKeepEveryChange) {
    const std::string tbh = "http://127.0.0.1:9";
    set_sites(api_, Json::array({site(tbh, "s1", true)}));
    constexpr int kWriters = 6;
    std::vector<std::unique_ptr<ApiOverHttp>> apis;
    for (int i = 0; i < kWriters; ++i) {
        // A separate object for each writer, so the writes do not queue up merely by sharing one
        // object. All are built before the first thread starts, so the vector no longer moves
        // while threads use it.
        apis.push_back(std::make_unique<ApiOverHttp>("w" + std::to_string(i), kBrowser));
        apis.back()->adopt_session_reply(api_.userSession(), Json::object());
    }
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
        // The index is captured by value because the loop goes on while the thread runs; the rest
        // is shared by reference and outlives the joins.
        writers.emplace_back([&, i] {
            apis[i]->callApi("set_credentials",
                             Json{{"tbh", tbh},
                                  {"team_id", "team" + std::to_string(i)},
                                  {"credentialMapping", {{"team" + std::to_string(i), {{"s1", "a"}}}}}});
        });
    }
    for (std::thread& t : writers)
        t.join();
    for (auto& api : apis)
        api->closeCombConnections(nullptr);
    const Json record = Json::parse(test::read_text_file(remote_data() / "credentials.json"));
    // Six writers with six team ids must leave six entries, team0 to team5. A lost update would
    // leave fewer.
    EXPECT_EQ(record["credentialMapping"].size(), static_cast<std::size_t>(kWriters)) << record.dump();
}

}  // namespace
}  // namespace tarvex
