// Merging credentials records, attaching them to servers, the local file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "apis/api_over_http.h"
#include "apis/credentials.h"
#include "apis/served_teams.h"
#include "consts/consts.h"
#include "support/temp_home.h"
#include "support/text_files.h"

namespace tarvex {
namespace {

// Builds a minimal credential record. The alias is the name by which mappings refer to it and by
// which merging finds duplicates.
Json cred(const char* alias, const char* user) {
    return Json{{"alias", alias}, {"username", user}, {"type", "password"}};
}

// The merge changes c1 in place. Alias b keeps its second position but takes u3 from c2, and c is
// appended after it.
TEST(MergeCredentials, ListingKeepsOrderAndTakesLaterRecords) {
    Json c1 = {{"credentialListing", {cred("a", "u1"), cred("b", "u2")}}};
    Json c2 = {{"credentialListing", {cred("b", "u3"), cred("c", "u4")}}};
    merge_credentials(c1, c2);
    EXPECT_EQ(c1["credentialListing"], (Json{cred("a", "u1"), cred("b", "u3"), cred("c", "u4")}));
    // Neither record had a mapping, so the merge adds an empty one; callers can rely on both keys
    // afterwards.
    EXPECT_EQ(c1["credentialMapping"], Json::object());
}

// Duplicates inside one listing are folded as well, even when the second record is empty: a:u1,
// b:u2, a:u5 becomes a:u5, b:u2.
TEST(MergeCredentials, DuplicateAliasKeepsFirstPositionAndLastRecord) {
    Json c1 = {{"credentialListing", {cred("a", "u1"), cred("b", "u2"), cred("a", "u5")}}};
    merge_credentials(c1, Json::object());
    EXPECT_EQ(c1["credentialListing"], (Json{cred("a", "u5"), cred("b", "u2")}));
}

// Merging goes down to single servers: in team T, s1 stays, s2 changes from b to c and s3 is
// added, while team U is taken over whole. The null for s3 is kept as a value and does not delete
// the entry.
TEST(MergeCredentials, MappingsMergeServerByServer) {
    Json c1 = {{"credentialMapping", {{"T", {{"s1", "a"}, {"s2", "b"}}}}}};
    Json c2 = {{"credentialMapping", {{"T", {{"s2", "c"}, {"s3", nullptr}}}, {"U", {{"x", "y"}}}}}};
    merge_credentials(c1, c2);
    EXPECT_EQ(c1["credentialMapping"],
              (Json{{"T", {{"s1", "a"}, {"s2", "c"}, {"s3", nullptr}}}, {"U", {{"x", "y"}}}}));
    EXPECT_EQ(c1["credentialListing"], Json::array());
}

// Gives a client of team T a session with three servers. Only s1 has a password, so a test can see
// whether attaching clears a field that the credential lacks.
class Attach : public ::testing::Test {
  protected:
    void SetUp() override {
        api.adopt_session_reply(Json{{"team0", "T"},
                                     {"servers",
                                      {{{"key", "s1"}, {"username", "old"}, {"password", "pw"}},
                                       {{"key", "s2"}, {"username", "keep"}},
                                       {{"key", "s3"}, {"username", "keep3"}}}}},
                                Json::object());
    }
    // Looks a server up by position, so index 0 is s1, 1 is s2 and 2 is s3.
    Json server(int i) const { return api.userSession()["servers"][i]; }
    ApiOverHttp api{"id", "ua"};
};

// The three servers cover the three kinds of mapping: s1 to a listed alias, s2 to null and s3 to
// an alias that is not listed.
TEST_F(Attach, CopiesMappedCredentialAndNullsWhatItLacks) {
    Json credentials = {
        {"credentialListing", {{{"alias", "k"}, {"username", "deploy"}, {"prikey", "~/.ssh/id"}}}},
        {"credentialMapping", {{"T", {{"s1", "k"}, {"s2", nullptr}, {"s3", "missing"}}}}}};
    api.attach_credential_for_server(credentials, "T");
    // The credential replaces the old login as a whole. It has no password, so "pw" becomes null
    // instead of staying beside the new user name, and the alias is recorded in credAlias.
    EXPECT_EQ(server(0), (Json{{"key", "s1"},
                               {"username", "deploy"},
                               {"password", nullptr},
                               {"prikey", "~/.ssh/id"},
                               {"passphrase", nullptr},
                               {"credType", nullptr},
                               {"credAlias", "k"}}));
    // A null or unknown alias leaves the server as it was, without even a credAlias.
    EXPECT_EQ(server(1), (Json{{"key", "s2"}, {"username", "keep"}}));
    EXPECT_EQ(server(2), (Json{{"key", "s3"}, {"username", "keep3"}}));
}

// Each call lacks one half: the first maps s1 to k but lists no credentials, the second has both
// but is asked for team U, which has no mapping.
TEST_F(Attach, EmptyListingOrOtherTeamChangesNothing) {
    const Json before = api.userSession();
    api.attach_credential_for_server(
        Json{{"credentialListing", Json::array()}, {"credentialMapping", {{"T", {{"s1", "k"}}}}}}, "T");
    api.attach_credential_for_server(
        Json{{"credentialListing", {cred("k", "x")}}, {"credentialMapping", {{"T", {{"s1", "k"}}}}}}, "U");
    EXPECT_EQ(api.userSession(), before);
}

TEST(LocalCredentials, MissingFileIsCreatedOwnerOnly) {
    test::TempHome home;
    // The default client reads a file that does not exist yet; the read answers with an empty
    // record and creates the file.
    EXPECT_EQ(ApiOverHttp().callApi("loadCredentials", Json::object()), Json::object());
    std::ifstream in(credentials_path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "{}");
    struct stat st {};
    ASSERT_EQ(::stat(credentials_path().c_str(), &st), 0);
    // Only the owner may read or write the file, since it holds passwords.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The reader gives an empty record for text it cannot parse, but must not write that record back,
// or a user's damaged file would be lost.
TEST(LocalCredentials, InvalidFileGivesEmptyRecordAndStays) {
    test::TempHome home;
    std::filesystem::create_directories(data_dir());
    std::ofstream(credentials_path()) << "{broken";
    EXPECT_EQ(load_local_credentials(), Json::object());
    std::ifstream in(credentials_path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "{broken");
}

// A missing file reads as an empty string. RefusalsAndFailures uses this to show that no file was
// written.
std::string file_text(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Gives 0 when the file cannot be examined, so a missing file fails the comparison with 0600 or
// 0700. The mask 07777 also covers the set-id and sticky bits.
unsigned mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Runs each change against the same starting file and compares the answer, the file and a later
// read. Team U appears in none of the changes and has to come through untouched.
TEST(LocalCredentials, SetCredentialsChangesOnlyWhatItNames) {
    const Json start = {{"credentialListing", {cred("a", "u1")}},
                        {"credentialMapping", {{"T", {{"s1", "a"}}}, {"U", {{"x", "b"}}}}}};
    struct Case {
        const char* what;
        Json params;
        Json listing;
        Json team_t;
    };
    // A missing listing and a null one differ: the first keeps the old records, the second stores
    // null. Mappings are merged instead, so the case with s2 and s1 adds s2 and sets s1 to null.
    // Team V is dropped because team_id names T, and an empty object for T changes nothing.
    const Case cases[] = {
        {"no listing key keeps it", {}, {cred("a", "u1")}, {{"s1", "a"}}},
        {"a null listing clears it", {{"credentialListing", nullptr}}, nullptr, {{"s1", "a"}}},
        {"a new listing replaces it",
         {{"credentialListing", {cred("c", "u3")}}},
         {cred("c", "u3")},
         {{"s1", "a"}}},
        {"the team's servers are updated one by one",
         {{"credentialMapping", {{"T", {{"s2", "c"}, {"s1", nullptr}}}}}},
         {cred("a", "u1")},
         {{"s1", nullptr}, {"s2", "c"}}},
        {"other teams of the params are ignored",
         {{"credentialMapping", {{"V", {{"s", "a"}}}, {"T", Json::object()}}}},
         {cred("a", "u1")},
         {{"s1", "a"}}},
    };
    for (const Case& c : cases) {
        // A new home for every case, so no case sees the file that the one before it wrote.
        test::TempHome home;
        ApiOverHttp api;
        {
            // The mutex is held for this direct write only and is released before the API call
            // below works on the same file.
            std::lock_guard lock(credentials_file_mutex());
            write_local_credentials_locked(start);
        }
        // The first case has null params; assigning a key to null turns it into an object.
        Json params = c.params;
        params["tbh"] = "localhost";
        params["team_id"] = "T";
        const Json written = api.callApi("set_credentials", params);
        EXPECT_EQ(written["credentialListing"], c.listing) << c.what;
        EXPECT_EQ(written["credentialMapping"]["T"], c.team_t) << c.what;
        EXPECT_EQ(written["credentialMapping"]["U"], start["credentialMapping"]["U"]) << c.what;
        // Compared as text, so the file holds exactly the record that was returned, key order
        // included.
        EXPECT_EQ(file_text(credentials_path()), written.dump()) << c.what;
        EXPECT_EQ(api.callApi("get_credentials", Json{{"tbh", "localhost"}}), written) << c.what;
    }
}

// Owner-only access has to hold when the file is first created and again after each rewrite.
TEST(LocalCredentials, FilesAndTheirFolderStayOwnerOnly) {
    test::TempHome home;
    ApiOverHttp api;
    EXPECT_EQ(api.callApi("get_credentials", Json{{"tbh", "localhost"}}), Json::object());
    EXPECT_EQ(file_text(credentials_path()), "{}");
    EXPECT_EQ(mode_of(credentials_path()), 0600u);
    EXPECT_EQ(mode_of(data_dir()), 0700u);
    // Widens the mode on purpose: the next write has to bring back 0600, not keep the 0644 it
    // finds.
    ASSERT_EQ(::chmod(credentials_path().c_str(), 0644), 0);
    api.callApi("set_credentials", Json{{"tbh", "localhost"}, {"credentialListing", {cred("a", "u")}}});
    EXPECT_EQ(mode_of(credentials_path()), 0600u);
    // Counts the entries of the data folder; the credentials file itself is the only one expected.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(data_dir()))
        ++files;
    EXPECT_EQ(files, 1u) << "no temporary file is left";
}

TEST(LocalCredentials, InvalidFileFailsReadsAndWritesNothing) {
    test::TempHome home;
    std::filesystem::create_directories(data_dir());
    // Valid JSON, but a list where an object is needed, so parsing alone does not catch it.
    std::ofstream(credentials_path()) << "[1, 2]";
    ApiOverHttp api;
    // The two calls report an error where loadCredentials further down answers with an empty
    // record. The write has to fail too, because it would otherwise replace content it could not
    // merge with.
    EXPECT_TRUE(has_errinfo(api.callApi("get_credentials", Json{{"tbh", "localhost"}})));
    EXPECT_TRUE(
        has_errinfo(api.callApi("set_credentials", Json{{"tbh", "localhost"}, {"credentialListing", {}}})));
    EXPECT_EQ(file_text(credentials_path()), "[1, 2]");
    EXPECT_EQ(api.callApi("loadCredentials", Json::object()), Json::object());
    EXPECT_EQ(api.callApi("get_credentials", Json{{"tbh", "http://nowhere"}}),
              (Json{{"errinfo", "Server not found"}}));
}

// Adds a temporary home to the three-server session, so that changes to one server can be followed
// into the credentials file.
class CredentialForServer : public Attach {
  protected:
    test::TempHome home_;
    // The server's credential fields, in any order.
    nlohmann::json fields(int i) const {
        // Going through text turns the server into an nlohmann::json, which sorts its keys, so the
        // comparison does not depend on the order in which fields were set.
        nlohmann::json out = nlohmann::json::parse(server(i).dump());
        out.erase("key");
        return out;
    }
};

// Follows one file through three steps: a listed alias for s2, an unlisted one for s1, then the
// removal of the one on s2.
TEST_F(CredentialForServer, SetsRemovesAndRecordsTheMapping) {
    {
        std::lock_guard lock(credentials_file_mutex());
        // The file lists k but has no mapping at all, so the mapping for team T checked below
        // comes from the call alone.
        write_local_credentials_locked(Json{{"credentialListing", {cred("k", "from-file")}}});
    }
    // The call gives the user name "given" and an empty password; the file's record for k has to
    // win with "from-file", and the password it lacks ends as null.
    const Json session = api.callApi(
        "set_credential_for_server",
        Json{{"serverKey", "s2"}, {"credential", {{"alias", "k"}, {"username", "given"}, {"password", ""}}}});
    ASSERT_FALSE(has_errinfo(session)) << session.dump();
    // The file's listing is attached over what was given.
    EXPECT_EQ(fields(1), (nlohmann::json{{"username", "from-file"},
                                         {"password", nullptr},
                                         {"prikey", nullptr},
                                         {"passphrase", nullptr},
                                         {"credType", "password"},
                                         {"credAlias", "k"}}));
    EXPECT_EQ(session["credentials"]["credentialMapping"], (Json{{"T", {{"s2", "k"}}}}));

    // An alias the file does not list: the given non-empty fields stay.
    api.callApi(
        "set_credential_for_server",
        Json{{"serverKey", "s1"}, {"credential", {{"alias", "new"}, {"username", "n"}, {"password", ""}}}});
    // The empty password in the call is skipped, so s1 keeps "pw", while its user name changes
    // from "old" to "n". No null fields appear, because no listed record was attached.
    EXPECT_EQ(fields(0), (nlohmann::json{{"username", "n"}, {"password", "pw"}, {"credAlias", "new"}}));

    // A null credential strips every credential field from s2, the user name included, and leaves
    // just its key.
    const Json removed =
        api.callApi("set_credential_for_server", Json{{"serverKey", "s2"}, {"credential", nullptr}});
    EXPECT_EQ(fields(1), nlohmann::json::object());
    // The removed server stays in the mapping with null instead of disappearing, and s2 comes
    // first because it was recorded first.
    EXPECT_EQ(removed["credentials"]["credentialMapping"]["T"], (Json{{"s2", nullptr}, {"s1", "new"}}));
    EXPECT_EQ(Json::parse(file_text(credentials_path()))["credentialMapping"]["T"]["s2"], nullptr);
}

// Changing a stored credential has to reach the servers of the running session that use it,
// without assigning it again.
TEST_F(CredentialForServer, ReplacedCredentialReachesItsServersAtOnce) {
    // Builds the parameters for a listing of the single credential k, so the two writes differ in
    // nothing but the password.
    const auto listing = [](const char* password) {
        Json c = cred("k", "u");
        c["password"] = password;
        return Json{{"tbh", "localhost"}, {"credentialListing", {c}}};
    };
    ASSERT_FALSE(has_errinfo(api.callApi("set_credentials", listing("old"))));
    // Only the alias is given; the password "old" checked next can come only from the file's
    // listing.
    ASSERT_FALSE(has_errinfo(api.callApi("set_credential_for_server",
                                         Json{{"serverKey", "s2"}, {"credential", {{"alias", "k"}}}})));
    EXPECT_EQ(fields(1)["password"], "old");

    ASSERT_FALSE(has_errinfo(api.callApi("set_credentials", listing("new"))));
    // No call named s2 in between: set_credentials itself attached the new record through the
    // mapping from s2 to k.
    EXPECT_EQ(fields(1)["password"], "new");
    EXPECT_EQ(fields(1)["credAlias"], "k");
    // A server mapped to nothing keeps what it had.
    EXPECT_EQ(fields(0), (nlohmann::json{{"username", "old"}, {"password", "pw"}}));
}

TEST_F(CredentialForServer, RefusalsAndFailures) {
    // An unknown server key and a missing one give the same refusal.
    EXPECT_EQ(api.callApi("set_credential_for_server", Json{{"serverKey", "nope"}}),
              (Json{{"errinfo", "Server not found"}}));
    EXPECT_EQ(api.callApi("set_credential_for_server", Json::object()),
              (Json{{"errinfo", "Server not found"}}));
    // Without an alias nothing is recorded, but the copied fields stay.
    EXPECT_EQ(api.callApi("set_credential_for_server",
                          Json{{"serverKey", "s3"}, {"credential", {{"username", "x"}}}}),
              (Json{{"errinfo", "The credential has no alias"}}));
    EXPECT_EQ(fields(2), (nlohmann::json{{"username", "x"}}));
    // Reads as empty because the file was never created: the call without an alias stopped before
    // writing.
    EXPECT_EQ(file_text(credentials_path()), "");
}

// A web host's credentials file holds several teams' entries; each browser
// client sees and changes only its own team's.
class WebHostCredentials : public ::testing::Test {
  protected:
    void SetUp() override {
        IS_WEB_HOST = true;
        // The web host serves both teams, as their team data files say.
        for (const char* team : {"A", "B"})
            test::write_text_file(team_data_file(team), "{}");
        std::lock_guard lock(credentials_file_mutex());
        write_local_credentials_locked(start);
    }
    void TearDown() override { IS_WEB_HOST = false; }
    static std::unique_ptr<ApiOverHttp> client_of(const char* team) {
        auto api = std::make_unique<ApiOverHttp>(team, "Mozilla/5.0 TarvexDesktop/3.9.23");
        if (*team)
            api->adopt_session_reply(Json{{"team0", team}}, load_local_credentials());
        return api;
    }
    static Json file() { return Json::parse(file_text(credentials_path())); }

    test::TempHome home_;
    // Has no mapping; only its team_id ties it to team A. It is declared before `start`, which
    // copies it.
    Json a_added = {{"alias", "a-new"}, {"password", "pa2"}, {"team_id", "A"}};
    // Each record belongs to a team in a different way: a1 and b1 through the mappings of A and B,
    // a-new through its team_id, and orphan to nobody.
    const Json start = {
        {"credentialListing", {cred("a1", "ua"), cred("b1", "ub"), cred("orphan", "uo"), a_added}},
        {"credentialMapping", {{"A", {{"s1", "a1"}}}, {"B", {{"s9", "b1"}}}}}};
};

TEST_F(WebHostCredentials, ClientsSeeOnlyTheirTeamsPart) {
    const auto a = client_of("A");
    const Json view = {{"credentialListing", {cred("a1", "ua"), a_added}},
                       {"credentialMapping", {{"A", {{"s1", "a1"}}}}}};
    EXPECT_EQ(a->callApi("get_credentials", Json{{"tbh", "localhost"}}), view);
    EXPECT_EQ(a->callApi("loadCredentials", Json::object()), view);
    EXPECT_EQ(a->userSession()["credentials"], view);
    // A user agent that claims the desktop earns nothing in a web host.
    EXPECT_FALSE(a->isDesktopVersion());
    // A client without a session team has no team that the web host serves.
    EXPECT_EQ(client_of("")->callApi("get_credentials", Json{{"tbh", "localhost"}}),
              (Json{{"errinfo", "Session expired, please reload or re-open the app."}}));
}

TEST_F(WebHostCredentials, AWriteReplacesOnlyTheTeamsCredentials) {
    const auto a = client_of("A");
    // Team A sends a changed a1 and a new a2, leaves out a-new, and also tries to remap server s9
    // of team B.
    const Json written = a->callApi(
        "set_credentials", Json{{"tbh", "localhost"},
                                {"team_id", "A"},
                                {"credentialListing", {cred("a1", "changed"), cred("a2", "u2")}},
                                {"credentialMapping", {{"A", {{"s2", "a2"}}}, {"B", {{"s9", "a2"}}}}}});
    ASSERT_FALSE(has_errinfo(written)) << written.dump();
    Json a1 = cred("a1", "changed"), a2 = cred("a2", "u2");
    // Records written by a team are stamped with its team_id, so a later read can assign them even
    // when no mapping uses them.
    a1["team_id"] = "A";
    a2["team_id"] = "A";
    // Records of others stay in front and A's new listing follows. a-new is gone because it was
    // not sent, s2 joins s1 in A's mapping, and B's s9 still points to b1.
    EXPECT_EQ(file(),
              (Json{{"credentialListing", {cred("b1", "ub"), cred("orphan", "uo"), a1, a2}},
                    {"credentialMapping", {{"A", {{"s1", "a1"}, {"s2", "a2"}}}, {"B", {{"s9", "b1"}}}}}}));
    EXPECT_EQ(written, (Json{{"credentialListing", {a1, a2}},
                             {"credentialMapping", {{"A", {{"s1", "a1"}, {"s2", "a2"}}}}}}));
    // B still gets its own b1 with the old user name and nothing that A wrote.
    EXPECT_EQ(client_of("B")->callApi("get_credentials", Json{{"tbh", "localhost"}})["credentialListing"],
              Json::array({cred("b1", "ub")}));
}

TEST_F(WebHostCredentials, RefusedWritesChangeNothing) {
    struct Case {
        const char* team;
        Json params;
        const char* refusal;
    };
    const Case cases[] = {
        {"A", {{"team_id", "B"}, {"credentialListing", Json::array()}}, "Credentials access denied"},
        {"",
         {{"team_id", ""}, {"credentialListing", Json::array()}},
         "Session expired, please reload or re-open the app."},
        {"A",
         {{"team_id", "A"}, {"credentialListing", {cred("b1", "stolen")}}},
         "The credential name b1 is used by another team"},
        {"A",
         {{"team_id", "A"}, {"credentialListing", "x"}},
         "Invalid credentials: the listing is not a list"},
    };
    for (const Case& c : cases) {
        Json params = c.params;
        params["tbh"] = "localhost";
        EXPECT_EQ(client_of(c.team)->callApi("set_credentials", params), (Json{{"errinfo", c.refusal}}))
            << params.dump();
        EXPECT_EQ(file(), start) << params.dump();
    }
}

}  // namespace
}  // namespace tarvex
