// The session record: permissions, look-ups, adopting replies, and loading or
// switching the session through the cloud stand-in.
#include <gtest/gtest.h>

#include "apis/api_over_http.h"
#include "apis/credentials.h"
#include "consts/consts.h"

#include <filesystem>
#include <fstream>
#include "support/cloud_standin_process.h"
#include "support/temp_home.h"

namespace tarvex {
namespace {

// The data is chosen for its edge cases: two tasks named "build", a task "bare" without commands,
// one permission that is true and one that is false, and a field the backend does not use. The
// extra braces around single records keep them arrays; with one pair less, the JSON library would
// build an object.
Json session_reply() {
    return Json{{"team0", "T1"},
                {"teams", {{"T1", {{"tname", "One"}}}, {"T2", {{"tname", "Two"}}}}},
                {"servers", {{{"key", "web"}, {"address", "10.0.0.1"}}}},
                {"tasks",
                 {{{"name", "build"}, {"cmds", {"make", "make install"}}},
                  {{"name", "build"}, {"cmds", {"other"}}},
                  {{"name", "bare"}}}},
                {"pipelines", {{{"name", "deploy"}, {"steps", {{{"target", "web"}, {"tasks", {"build"}}}}}}}},
                {"accesses", {{"writable", true}, {"sftp", false}}},
                {"folders", {{{"path", "/src"}}}},
                {"excludes", {"*.log"}},
                {"unused_by_backend", {{"x", 1}}}};
}

TEST(HasPermission, RecordAndNameFormsAgree) {
    ApiOverHttp api("id", "ua");
    // Before a reply is adopted the answer is false and not an error, so callers may ask at any
    // time.
    EXPECT_EQ(api.hasPermission(Json{{"perm", "writable"}}), false);  // no accesses yet
    api.adopt_session_reply(session_reply(), Json::object());
    struct Case {
        Json params;
        bool expected;
    };
    // "sftp" is listed but false, while "docker" is not listed at all. Both are refused, as are a
    // record without "perm" and a null, so permission needs an explicit true.
    const Case cases[] = {
        {Json{{"perm", "writable"}}, true},
        {Json("writable"), true},
        {Json{{"perm", "sftp"}}, false},
        {Json("docker"), false},
        {Json::object(), false},
        {Json(), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(api.hasPermission(c.params), c.expected) << c.params.dump();
}

TEST(Lookups, FirstMatchAndCopies) {
    ApiOverHttp api("id", "ua");
    EXPECT_EQ(api.getTaskObject("build"), Json::object());
    api.adopt_session_reply(session_reply(), Json::object());
    // Two tasks share this name and the first in the list wins, so "other" must not appear.
    EXPECT_EQ(api.getTaskObject("build")["cmds"], (Json{"make", "make install"}));
    EXPECT_EQ(api.getTaskObject("Build"), Json::object());
    // This task exists but has no "cmds", and still gives an empty array, as an unknown name does.
    // Callers can loop over the result without a check.
    EXPECT_EQ(api.getTaskCommands("bare"), Json::array());
    EXPECT_EQ(api.getTaskCommands("nosuch"), Json::array());
    // Erasing from the result must not touch the session: the second call still returns both
    // commands.
    Json commands = api.getTaskCommands("build");
    commands.erase(0);
    EXPECT_EQ(api.getTaskCommands("build"), (Json{"make", "make install"}));
    EXPECT_EQ(api.getPipelineSteps("deploy").size(), 1u);
    EXPECT_EQ(api.getPipelineObject("nosuch"), Json::object());
    EXPECT_EQ(api.getPipelineSteps("nosuch"), Json::array());
}

TEST(Adopt, ListsDefaultsAndTeamDataRecord) {
    ApiOverHttp api("client-7", "ua");
    Json reply = session_reply();
    // Three gaps at once: "excludes" is present but empty, "folders" is missing, and team T1 has
    // no name. The checks expect the default excludes, an empty array and the team id "T1" in
    // their place.
    reply["excludes"] = Json::array();
    reply.erase("folders");
    reply["teams"]["T1"].erase("tname");
    const Json session = api.adopt_session_reply(reply, Json{{"credentialListing", Json::array()}});
    EXPECT_EQ(api.listFolder(), Json::array());
    EXPECT_EQ(api.listExclude(), Json(DEFAULT_EXCLUDE));
    EXPECT_EQ(session["clientId"], "client-7");
    EXPECT_EQ(session["unused_by_backend"], (Json{{"x", 1}}));
    EXPECT_EQ(session["credentials"], (Json{{"credentialListing", Json::array()}}));
    const Json team = api.team_data_record();
    EXPECT_EQ(team["tname"], "T1");
    std::vector<std::string> keys;
    for (const auto& item : team.items())
        keys.push_back(item.key());
    // ordered_json keeps insertion order, so this checks the order of the keys too. It also shows
    // that fields such as "accesses" and "unused_by_backend" stay out of the team data.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"tname", "servers", "tasks", "pipelines", "folders", "excludes"}));
}

class CloudSession : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_host_ = TARVEX_HOST;
        TARVEX_HOST = cloud_.base_url();
    }
    void TearDown() override { TARVEX_HOST = saved_host_; }

    test::TempHome home_;
    test::CloudStandinProcess cloud_;
    std::string saved_host_;
};

TEST_F(CloudSession, ReloadSendsTokenAndDeviceAndAdoptsReply) {
    Json second = session_reply();
    second["team0"] = "T2";
    cloud_.set_session("tok", second);
    // The same token gets a record for each of two teams. T1 is set last and is the one the reload
    // below must return, while T2 is fetched by the switch further down.
    cloud_.set_session("tok", session_reply());
    // Local credentials merged with the client's own; the client's win.
    std::filesystem::create_directories(data_dir());
    std::ofstream(credentials_path())
        << R"({"credentialListing":[{"alias":"k","username":"local"}],"credentialMapping":{"T1":{"web":"k"}}})";
    ApiOverHttp api("", "Browser/1.0");
    const Json result = api.reloadUserSession(
        Json{{"token", "tok"},
             {"client_id", "cid"},
             {"deviceType", "ios"},
             {"deviceToken", ""},
             {"credentials", {{"credentialListing", {{{"alias", "k"}, {"username", "mine"}}}}}}});
    ASSERT_EQ(result["team0"], "T1");
    EXPECT_EQ(result["clientId"], "cid");
    // Both sides take part here. The mapping from "web" to alias "k" comes from the local file
    // alone, and the client's entry for "k" replaces the local one, so the name is "mine" and not
    // "local".
    EXPECT_EQ(result["servers"][0]["username"], "mine");
    EXPECT_EQ(api.listExclude(), (Json{"*.log"}));
    const Json sent = cloud_.requests("/user/test");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["token"], "tok");
    // The empty device token is left out rather than sent as an empty string. Credentials and
    // client id are not in the request body either.
    EXPECT_EQ(sent[0]["json"], (Json{{"deviceType", "ios"}}));
    EXPECT_EQ(sent[0]["headers"]["user-agent"], "Browser/1.0");

    // Switching team adopts the other team's record; a refusal keeps it all.
    EXPECT_EQ(api.switchToTeam(Json::object()), (Json{{"errinfo", "No team"}}));
    EXPECT_EQ(api.switchToTeam(Json{{"tid", "T2"}})["team0"], "T2");
    const Json before = api.userSession();
    const Json folders = api.listFolder();
    EXPECT_EQ(api.switchToTeam(Json{{"tid", "T9"}}), (Json{{"errinfo", "No such team: T9"}}));
    EXPECT_EQ(api.userSession(), before);
    EXPECT_EQ(api.listFolder(), folders);
}

TEST_F(CloudSession, ExistingTokenIsKeptAndRefusalLeavesSession) {
    cloud_.set_session("tok", session_reply());
    ApiOverHttp api("cid", "ua");
    EXPECT_EQ(api.reloadUserSession(Json::object()), Json::object());  // no token: nothing sent
    EXPECT_TRUE(cloud_.requests("/user/test").empty());
    api.set_user_token("tok");
    ASSERT_EQ(api.reloadUserSession(Json{{"token", "other"}})["team0"], "T1");
    EXPECT_EQ(api.userToken(), "tok");
    const Json before = api.userSession();
    cloud_.refuse("/user/test", "Session expired");
    EXPECT_EQ(api.reloadUserSession(Json::object()), (Json{{"errinfo", "Session expired"}}));
    EXPECT_EQ(api.userSession(), before);
    // A refusal with a message gives an "errinfo" object, whereas this server error without one
    // gives null. In both cases the session from before stays in place.
    cloud_.fail("/user/test", 500, Json::object());
    EXPECT_TRUE(api.reloadUserSession(Json::object()).is_null());
    EXPECT_EQ(api.userSession(), before);
}

}  // namespace
}  // namespace tarvex
