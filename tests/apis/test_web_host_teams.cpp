// One web host, several teams: a built tarvex-webhost serving the team of its
// owner and the team of another account, and a third account whose team it
// does not serve, all signed in as browsers over real HTTP against the built
// account service. Each test is an attack of one team on another's
// credentials, exports or run log, or of an unserved team on anything.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "apis/credentials.h"
#include "consts/consts.h"
#include "support/cloud_process.h"
#include "support/cloud_suite.h"
#include "support/http_call.h"
#include "support/signed_in_team.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"
#include "support/text_files.h"
#include "support/webhost_process.h"
#include "tools/json_text.h"
#include "tools/sqlite_db.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;

// Signs in three accounts against one web host process and checks what each can read or change,
// both in the replies and in the files on disk. SetUp writes team files for the owner and the
// other team but none for the stranger, adds the owner's login to the credentials file, and then
// starts the host on that folder. Tests open a session with browser() and send further calls
// through the Browser it returns. They also read and write data_ directly, so a check does not
// rest on the reply alone.
const std::string kOrigin = "http://127.0.0.1:19790";
const std::string kOriginKey = "k1Web0host0teams0key0aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kHostKey = "TeamsHostKey0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJK";
const char kBrowser[] = "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0";
// Serves as the marker that the tests search for in replies meant for other teams.
const char kOwnerPassword[] = "the owner's server password";

// Hands the suite the same origin and key that SetUp gives to each SignedInTeam; the two must stay
// in step.
struct Origin {
    static std::string origin() { return kOrigin; }
    static std::string key() { return kOriginKey; }
};

// A browser client of the web host: its own client id, an account's token.
class Browser {
  public:
    Browser(std::string tbh, std::string token, std::string client_id)
        : tbh_(std::move(tbh)), token_(std::move(token)), client_id_(std::move(client_id)) {}

    // Identity travels only in the two cookies, so two Browser objects differ to the host by
    // client id and token. The HTTP status is not looked at: the tests recognise a refusal by the
    // errinfo in the body.
    Json call(const std::string& name, const Json& params = Json::object()) const {
        const test::HttpResult r =
            test::http_call("POST", tbh_ + "/api/" + name, params.dump(),
                            {"Content-Type: application/json", std::string("User-Agent: ") + kBrowser,
                             "Cookie: client_id=" + client_id_ + "; client_token=" + token_});
        return parse_json_or_discarded(r.body);
    }

  private:
    std::string tbh_;
    std::string token_;
    std::string client_id_;
};

class WebHostTeams : public test::CloudSuite<Origin> {
  protected:
    void SetUp() override {
        // Static, so it goes on counting across the tests of one process: the first test gets
        // owner1, other1 and stranger1, the second owner2 and so on. No test signs up an account
        // name that an earlier one used.
        static int accounts = 0;
        const std::string n = std::to_string(++accounts);
        owner_ = std::make_unique<test::SignedInTeam>(*cloud_, *sshd_, kOrigin, kOriginKey,
                                                      "owner" + n + "@example.org");
        other_ = std::make_unique<test::SignedInTeam>(*cloud_, *sshd_, kOrigin, kOriginKey,
                                                      "other" + n + "@example.org");
        stranger_ = std::make_unique<test::SignedInTeam>(*cloud_, *sshd_, kOrigin, kOriginKey,
                                                         "stranger" + n + "@example.org");
        // The web host serves the owner's team and the other team, as the
        // desktop's copies of their team data left it; the owner's login
        // is in its credentials file, marked with the owner's team.
        for (const test::SignedInTeam* team : {owner_.get(), other_.get()})
            test::write_text_file(data_.path() / "teams" / (team->team_id() + ".json"),
                                  Json{{"tname", "t"}, {"servers", Json::array()}}.dump());
        Json login = owner_->login();
        login["alias"] = "owner-login";
        login["password"] = kOwnerPassword;
        login["team_id"] = owner_->team_id();
        // The listing holds the login itself, and the mapping ties the owner's server key s1 to it
        // by alias. The value is kept in a member so that a test can later compare the file with
        // it.
        credentials_ = Json{{"credentialListing", Json::array({login})},
                            {"credentialMapping", {{owner_->team_id(), {{"s1", "owner-login"}}}}}};
        test::write_text_file(data_.path() / "credentials.json", credentials_.dump());
        // Comes last because the host is started on the folder filled above.
        webhost_ = std::make_unique<test::WebhostProcess>(data_.path(), kHostKey, cloud_->url());
    }

    // Lets go of the host while the data folder it was started on still exists.
    void TearDown() override { webhost_.reset(); }

    // A browser of `team`'s account with its session loaded (its reply in
    // `session` when asked).
    Browser browser(const test::SignedInTeam& team, const std::string& client_id,
                    const Json& params = Json::object(), Json* session = nullptr) const {
        Browser b(webhost_->tbh(), team.token(), client_id);
        const Json loaded = b.call("reloadUserSession", params);
        // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and this
        // function has to return a Browser. A failed load is therefore reported, but the test
        // carries on.
        EXPECT_EQ(loaded.value("team0", ""), team.team_id()) << loaded.dump();
        if (session)
            *session = loaded;
        return b;
    }

    Json file(const std::string& name) const {
        // Reads the disk on each call, so a comparison sees the file as it is after the host's
        // latest write.
        return parse_json_or_discarded(test::read_text_file(data_.path() / name));
    }

    test::TempHome home_;
    test::TempDir data_{fs::temp_directory_path(), "webhost-data"};
    std::unique_ptr<test::SignedInTeam> owner_, other_, stranger_;
    Json credentials_;
    std::unique_ptr<test::WebhostProcess> webhost_;
};

// Text anywhere in a record.
bool holds(const Json& record, const std::string& text) {
    // Searches the serialised JSON, so keys count as well as values at any depth. The text must
    // hold no character that JSON escapes, such as a double quote, or it would not be found.
    return record.dump().find(text) != std::string::npos;
}

TEST_F(WebHostTeams, NoReplyOrImportCarriesAnotherTeamsCredentials) {
    Json session;
    const Browser owner = browser(*owner_, "owner-client", Json::object(), &session);
    // Shows that the password does reach its own team. Without this, its absence from the other
    // team's replies would prove little.
    EXPECT_EQ(session["servers"][0]["password"], kOwnerPassword) << "the owner's own login is attached";
    ASSERT_EQ(owner.call("exportFrom", Json{{"what", "servers"}, {"filename", "servers.json"}}),
              Json::object());
    EXPECT_TRUE(fs::exists(data_.path() / "exports" / owner_->team_id() / "servers.json"));

    const Browser other = browser(*other_, "other-client", Json::object(), &session);
    EXPECT_FALSE(holds(session, kOwnerPassword)) << session.dump();
    // The owner's export is not in the other team's folder.
    EXPECT_EQ(other.call("importTo", Json{{"what", "servers"}, {"filename", "servers.json"}}),
              Json::object());
    const Json imported = other.call(
        "importTo", Json{{"what", "servers"}, {"items", Json::array({other_->server_record("s2")})}});
    // An error reply would hold no password either and would satisfy the checks below, so the
    // import has to succeed first.
    ASSERT_FALSE(has_errinfo(imported)) << imported.dump();
    EXPECT_FALSE(holds(imported, kOwnerPassword)) << imported.dump();
    EXPECT_FALSE(holds(imported["credentials"], "owner-login")) << imported.dump();
    // Asks the account service directly, past the web host, to see that the import did not send
    // the owner's password there.
    EXPECT_FALSE(holds(other_->cloud("POST", "/user/test", Json::object()), kOwnerPassword));
    for (const char* name : {"loadCredentials", "get_credentials"})
        EXPECT_FALSE(holds(other.call(name, Json{{"tbh", "localhost"}}), kOwnerPassword)) << name;
}

TEST_F(WebHostTeams, AnotherTeamsAliasIsNeitherAttachedNorWritten) {
    // Maps the other team's own s1 to the alias of the owner's login. It is first sent along with
    // a session reload, then reused in the writes below.
    const Json claim = {{"credentialMapping", {{other_->team_id(), {{"s1", "owner-login"}}}}}};
    Json session;
    const Browser other = browser(*other_, "other-client", Json{{"credentials", claim}}, &session);
    EXPECT_FALSE(holds(session, kOwnerPassword)) << session.dump();

    Json stolen = owner_->login();
    stolen["alias"] = "owner-login";
    stolen["password"] = "replaced";
    // Three ways to lay hold of the alias: a mapping alone, a listing that redefines it with a new
    // password, and a mapping beside an empty listing. Each must draw the same error.
    const Json writes[] = {
        {{"credentialMapping", claim["credentialMapping"]}},
        {{"credentialListing", Json::array({stolen})}},
        {{"credentialListing", Json::array()}, {"credentialMapping", claim["credentialMapping"]}},
    };
    // Taken by copy, since the loop adds fields to a const entry.
    for (Json write : writes) {
        write["tbh"] = "localhost";
        write["team_id"] = other_->team_id();
        EXPECT_EQ(other.call("set_credentials", write),
                  (Json{{"errinfo", "The credential name owner-login is used by another team"}}))
            << write.dump();
        // Checked after every write, so a partial change is pinned to the write that made it. Both
        // sides are parsed JSON, so layout does not matter.
        EXPECT_EQ(file("credentials.json"), credentials_) << write.dump();
    }
    // The owner's login still serves the owner.
    browser(*owner_, "owner-client", Json::object(), &session);
    EXPECT_EQ(session["servers"][0]["password"], kOwnerPassword);
}

TEST_F(WebHostTeams, EachTeamSeesAndDeletesOnlyItsOwnRunLog) {
    const std::string tbh = webhost_->tbh();
    const std::string owner_team = owner_->team_id(), other_team = other_->team_id();
    // A log written before rows had a team: its rows count as their item's.
    {
        // The inner block closes the database before any browser signs in.
        SQLiteDB db((data_.path() / "scheduler.db").string());
        db.update(
            "CREATE TABLE schedule_logs (id INTEGER PRIMARY KEY,ts TIMESTAMP,tbh TEXT,sch TEXT,out1 TEXT, "
            "out2 TEXT, ext1 TEXT, ext2 TEXT)");
        // Two rows for the owner's job and one for the other team's, which is where the totals 2
        // and 1 below come from.
        for (const char* sch : {"owner job", "owner job", "other job"})
            db.insert("INSERT INTO schedule_logs (ts, tbh, sch, out1, out2) VALUES (1, ?, ?, 'old', '')",
                      {tbh, sch});
    }
    // The tid is what gives a row its team: a row's sch is matched to an item's title, and that
    // item names the team.
    const auto item = [](const char* title, const std::string& tid) {
        return Json{{"title", title}, {"type", "one_time"}, {"tname", "t"},
                    {"tid", tid},     {"running", false},   {"action", ":x@s1"}};
    };
    test::write_text_file(
        data_.path() / "webhost.json",
        Json{{"tbh", tbh},
             {"schedules", Json::array({item("owner job", owner_team), item("other job", other_team)})}}
            .dump());
    const Browser owner = browser(*owner_, "owner-client");
    const Browser other = browser(*other_, "other-client");
    const auto page = [](const Browser& b) {
        return b.call("execQueryScheduleLogs", Json{{"page", 1}, {"pageSize", 10}});
    };
    const Json owners = page(owner);
    // ASSERT, because the deletions below index the first two rows of this list.
    ASSERT_EQ(owners.value("total", 0), 2) << owners.dump();
    EXPECT_EQ(owners["schs"], Json::array({item("owner job", owner_team)}));
    const Json others = page(other);
    ASSERT_EQ(others.value("total", 0), 1) << others.dump();
    EXPECT_EQ(others["list"][0]["sch"], "other job");

    // The other team names the owner's rows and empties "its" log.
    other.call("deleteScheduleLogOne", Json{{"key", owners["list"][0]["id"]}});
    other.call("deleteScheduleLogs", Json{{"keys", Json::array({owners["list"][1]["id"]})}});
    // The count of 1 is the single "other job" row. It shows that "__ALL__" means all of the
    // caller's rows, and that the two calls before it did not remove that row.
    EXPECT_EQ(other.call("deleteScheduleLogs", Json{{"keys", "__ALL__"}}), (Json{{"number", 1}}));
    // The default of -1 keeps a reply without a total from passing as an empty log.
    EXPECT_EQ(page(other).value("total", -1), 0);
    // Compares the whole page with the one taken before the deletions, so the owner's rows must be
    // unchanged as well as still present.
    EXPECT_EQ(page(owner), owners);
}

TEST_F(WebHostTeams, AnUnservedTeamMaySignInAndSwitchButReachNothing) {
    Json session;
    const Browser stranger = browser(*stranger_, "stranger-client", Json::object(), &session);
    // The session still lists the stranger's server, although SetUp wrote no team file for that
    // team.
    EXPECT_EQ(session["servers"][0]["key"], "s1");
    const Json refusal = {{"errinfo", "This web host does not serve the team " + stranger_->team_id() +
                                          ": switch to a team it serves, or use the desktop app"}};
    // Covers servers, tasks, credentials, logs and files. Some calls name the stranger's own team
    // or server, and they are refused all the same: what counts is whether the host serves the
    // team.
    const std::pair<const char*, Json> calls[] = {
        {"sftpGetFileTree", {{"target", "s1"}, {"path", "/"}}},
        {"dockerGetWholeTree", {{"target", "s1"}}},
        {"callTask", {{"target", "s1"}, {"name", "t"}}},
        {"loadCredentials", Json::object()},
        {"set_credentials", {{"tbh", "localhost"}, {"team_id", stranger_->team_id()}}},
        {"execQueryScheduleLogs", Json::object()},
        {"deleteScheduleLogs", {{"keys", "__ALL__"}}},
        {"importTo", {{"what", "servers"}, {"filename", "servers.json"}}},
        {"exportFrom", {{"what", "servers"}, {"filename", "servers.json"}}},
        {"addServer", {{"serverObject", stranger_->server_record("s9")}}},
    };
    // The whole reply must equal the refusal, so nothing else can come along with the error.
    for (const auto& [name, params] : calls)
        EXPECT_EQ(stranger.call(name, params), refusal) << name;
    // The refused export must not leave even an empty folder behind.
    EXPECT_FALSE(fs::exists(data_.path() / "exports"));
    // Signing in, reloading and switching teams stay open.
    EXPECT_EQ(stranger.call("switchToTeam", Json{{"tid", stranger_->team_id()}}).value("team0", ""),
              stranger_->team_id());
    EXPECT_EQ(stranger.call("reloadUserSession").value("team0", ""), stranger_->team_id());
    // The reply here is a bare JSON true, not an object.
    EXPECT_EQ(stranger.call("hasPermission", Json{{"perm", "writable"}}), true);
}

}  // namespace
}  // namespace tarvex
