// The team's project lists and exclusion lines as the account service keeps
// them: the API objects against the service stand-in over real HTTP.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "apis/api_desktop.h"
#include "apis/api_over_http.h"
#include "consts/consts.h"
#include "support/answered.h"
#include "support/cloud_standin_process.h"
#include "support/temp_home.h"
#include "tools/tools.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using tarvex::test::answered;

class ProjectListsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_host_ = tarvex::TARVEX_HOST;
        tarvex::TARVEX_HOST = cloud_.base_url();
        proj_ = fs::path(home_.path()) / "proj";
        fs::create_directories(proj_ / "src");
        std::ofstream(proj_ / "src" / "main.c") << "m";
    }
    void TearDown() override { tarvex::TARVEX_HOST = saved_host_; }

    // The same session at the service and in the object.
    void sign_in(tarvex::ApiTarvex& api, const Json& accesses) {
        // One project "web" with a single local folder, no remote projects and one exclusion line
        // are the starting state of each test; the accesses vary with the caller.
        const Json session{{"team0", "T"},
                           {"accesses", accesses},
                           {"local_projects",
                            Json::array({Json{{"label", "web"},
                                              {"folders", {{"localhost", Json::array({proj_.string()})}}}}})},
                           {"remote_projects", Json::array()},
                           {"excludes", Json::array({"*.o"})}};
        // The service stores the session under the same token that the object is given, so
        // requests from the object are matched to it and both sides start out equal.
        cloud_.set_session("tok", session);
        api.set_user_token("tok");
        api.adopt_session_reply(session, Json::object());
    }

    tarvex::test::TempHome home_;
    tarvex::test::CloudStandinProcess cloud_;
    std::string saved_host_;
    fs::path proj_;
};

TEST_F(ProjectListsTest, RemoteProjectItemsAreAddedAndRemovedAtTheService) {
    tarvex::ApiOverHttp api{"c", "Mozilla/5.0"};
    sign_in(api, Json{{"sftp", true}});
    const Json item{{"tid", "T"}, {"label", "site"}, {"target", "s1"}, {"folder", "/srv/site"}};
    const Json added = api.callApi("addSftpProjectItem", item);
    // The flat item becomes a project whose folders are grouped by target: "s1" gets the list with
    // "/srv/site".
    const Json site{{"label", "site"}, {"folders", {{"s1", Json::array({"/srv/site"})}}}};
    EXPECT_EQ(added, (Json{{"remote_projects", Json::array({site})}}));
    // The object's own session must take over the list from the reply, or later calls would work
    // on the old one.
    EXPECT_EQ(api.userSession()["remote_projects"], added["remote_projects"]);
    const Json sent = cloud_.requests("/user/sftp/items");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], "POST");
    EXPECT_EQ(Json::parse(sent[0]["body"].get<std::string>()), item);

    const Json removed = api.callApi("delSftpProjectItem", item);
    // Removing the last folder keeps the project and its target, with an empty list.
    EXPECT_EQ(removed["remote_projects"][0]["folders"]["s1"], Json::array());
    EXPECT_EQ(cloud_.requests("/user/sftp/items")[1]["method"], "DELETE");

    // A refusal of the service comes back as it is; the list stays.
    EXPECT_EQ(api.callApi("addSftpProjectItem", Json{{"tid", "T"}}), (Json{{"errinfo", "Missing label"}}));
    EXPECT_EQ(api.userSession()["remote_projects"], removed["remote_projects"]);
}

TEST_F(ProjectListsTest, LocalProjectFolderRemovedAndTreesFollow) {
    tarvex::ApiDesktop api{"token", tarvex::get_custom_user_agent()};
    sign_in(api, Json{{"sftp", true}});
    // No window here: the folder chooser is cancelled and nothing is sent.
    const Json unchanged = answered(api.callApi("addLocalProjectItem", Json{{"tid", "T"}, {"label", "web"}}));
    // A cancelled chooser still gives a full reply, with the present project list and its trees.
    EXPECT_EQ(unchanged["local_projects"][0]["folders"]["localhost"], Json::array({proj_.string()}));
    EXPECT_EQ(unchanged["folderFiles"]["web"][0]["title"], "proj");
    EXPECT_EQ(cloud_.requests("/user/local/items").size(), 0u);

    const Json removed =
        api.callApi("delLocalProjectItem", Json{{"tid", "T"}, {"label", "web"}, {"folder", proj_.string()}});
    EXPECT_EQ(removed["local_projects"][0]["folders"]["localhost"], Json::array());
    // The trees in the reply follow the new list: "web" stays as a key, but has no root left.
    EXPECT_EQ(removed["folderFiles"], (Json{{"web", Json::array()}}));
    const Json sent = cloud_.requests("/user/local/items");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], "DELETE");
    // The removal is sent as query parameters. The caller gave no target; the operation adds
    // "localhost" itself.
    EXPECT_EQ(sent[0]["query"],
              (Json{{"tid", "T"}, {"label", "web"}, {"target", "localhost"}, {"folder", proj_.string()}}));
}

TEST_F(ProjectListsTest, ExclusionListIsSavedAsTheTeamsExcludesWhenWritable) {
    tarvex::ApiDesktop api{"token", tarvex::get_custom_user_agent()};
    sign_in(api, Json{{"writable", true}});
    // The project contains nothing but src, so excluding that name leaves the root without
    // children.
    const Json result =
        answered(api.callApi("updateGlobalExcludes", Json{{"excludes", Json::array({"src"})}}));
    EXPECT_EQ(result["folderFiles"]["web"][0]["children"], Json::array());
    const Json sent = cloud_.requests("/user/excludes");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Json::parse(sent[0]["body"].get<std::string>()), (Json{{"excludes", Json::array({"src"})}}));
    EXPECT_EQ(cloud_.control("GET", "session?token=tok")["session"]["excludes"], Json::array({"src"}));
    EXPECT_EQ(api.getGlobalExcludes(Json()), Json::array({"src"}));
}

}  // namespace
