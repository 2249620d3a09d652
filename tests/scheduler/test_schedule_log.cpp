#include <gtest/gtest.h>

#include <stdexcept>

#include "apis/api_over_http.h"
#include "apis/served_teams.h"
#include "consts/consts.h"
#include "scheduler/notification_links.h"
#include "scheduler/schedule_log.h"
#include "scheduler/scheduler.h"
#include "scheduler/user_regex.h"
#include "support/temp_home.h"
#include "support/text_files.h"

namespace tarvex {
namespace {

using Json = nlohmann::ordered_json;

class ScheduleLogTest : public ::testing::Test {
  protected:
    // Declared before the log, so it is constructed first and destroyed last.
    test::TempHome home;
    ScheduleLog log;
    void SetUp() override { log.create_table(); }
};

TEST_F(ScheduleLogTest, QueryPagesAndSearchesThisHostNewestFirst) {
    const long long now = 1797328800;
    for (int i = 0; i < 12; ++i) {
        // Titles at i = 0, 3, 6 and 9 are "Deploy web"; the run at i = 4 is a "backup" whose
        // output mentions DEPLOY.
        long long id = log.insert_run(now + i, "http://h1", i % 3 == 0 ? "Deploy web" : "backup");
        log.append_out1(id, i == 4 ? "ran DEPLOY step" : "ok");
    }
    log.insert_run(now, "http://other", "Deploy web");

    Json all = log.query("http://h1", std::nullopt, std::nullopt, 1, 10);
    EXPECT_EQ(all["total"], 12);
    ASSERT_EQ(all["list"].size(), 10u);
    EXPECT_EQ(all["list"][0]["key"], all["list"][0]["id"]);
    EXPECT_EQ(all["list"][0]["ts"], now + 11);
    // The total counts all matches, not the page: 12 rows at 10 a page leave 2 on page two. A page
    // size of 0 lists no rows and -1 lists them all.
    EXPECT_EQ(log.query("http://h1", std::nullopt, std::nullopt, 2, 10)["list"].size(), 2u);
    EXPECT_EQ(log.query("http://h1", std::nullopt, std::nullopt, 1, 0)["list"].size(), 0u);
    EXPECT_EQ(log.query("http://h1", std::nullopt, std::nullopt, 1, -1)["list"].size(), 12u);

    Json found = log.query("http://h1", std::nullopt, std::string("deploy"), 1, 10);
    EXPECT_EQ(found["total"], 5);  // four by title, one by output
    // The title filter and the search must both hold, which leaves only the run at i = 4.
    EXPECT_EQ(log.query("http://h1", std::string("backup"), std::string("deploy"), 1, 10)["total"], 1);
}

TEST_F(ScheduleLogTest, PurgeKeepsThirtyDaysOfTheSameItem) {
    const long long now = 1797328800;
    log.insert_run(now - 31 * 86400, "h", "a");
    // Just as old as the first row but under another title, so purging "a" must leave it. It and
    // the 29-day-old run make up the total of 2.
    log.insert_run(now - 31 * 86400, "h", "b");
    const long long kept = log.insert_run(now - 29 * 86400, "h", "a");
    log.purge_old("h", "a", now);
    EXPECT_EQ(log.query("h", std::nullopt, std::nullopt, 1, -1)["total"], 2);
    EXPECT_TRUE(log.row(kept));
    EXPECT_TRUE(log.has_run_since("h", "a", now - 30 * 86400));
    EXPECT_FALSE(log.has_run_since("h", "a", now));
}

TEST_F(ScheduleLogTest, Deletes) {
    ApiOverHttp api("client", "agent");
    const long long id = log.insert_run(1, "h", "a");
    log.insert_run(2, "h", "a");
    // The number is 2 although 999 matches no row, so it counts the keys asked for, not the rows
    // removed.
    EXPECT_EQ(api.deleteScheduleLogs(Json{{"keys", Json::array({id, 999})}}), (Json{{"number", 2}}));
    EXPECT_FALSE(log.row(id));
    // Without a web host origin "__ALL__" deletes nothing.
    EXPECT_EQ(api.deleteScheduleLogs(Json{{"keys", "__ALL__"}}), (Json{{"number", 0}}));
    EXPECT_EQ(log.query("h", std::nullopt, std::nullopt, 1, -1)["total"], 1);
    const long long other = log.insert_run(3, "h", "b");
    EXPECT_EQ(api.deleteScheduleLogOne(Json{{"key", other}}), Json::object());
    // An unknown key gets the same empty reply as a deleted one.
    EXPECT_EQ(api.deleteScheduleLogOne(Json{{"key", 12345}}), Json::object());
    EXPECT_FALSE(log.row(other));
}

// On a web host a member of a served team without the right to change its
// data cannot delete the team's run log.
TEST_F(ScheduleLogTest, AWebHostsDeletesNeedTheWritableRight) {
    IS_WEB_HOST = true;
    test::write_text_file(team_data_file("T"), "{}");
    const long long id = log.insert_run(1, "h", "a", "T");
    ApiOverHttp api("client", "agent");
    const Json denied = {{"errinfo", "Writable access denied"}};
    for (const Json& rights : {Json{{"writable", false}, {"docker", true}}, Json::object()}) {
        api.adopt_session_reply(Json{{"team0", "T"}, {"accesses", rights}}, Json::object());
        EXPECT_EQ(api.callApi("deleteScheduleLogOne", Json{{"key", id}}), denied);
        EXPECT_EQ(api.callApi("deleteScheduleLogs", Json{{"keys", Json::array({id})}}), denied);
    }
    EXPECT_TRUE(log.row(id));
    api.adopt_session_reply(Json{{"team0", "T"}, {"accesses", {{"writable", true}}}}, Json::object());
    EXPECT_EQ(api.callApi("deleteScheduleLogOne", Json{{"key", id}}), Json::object());
    EXPECT_FALSE(log.row(id));
    IS_WEB_HOST = false;
}

TEST(UserRegex, FirstMatchAndLimits) {
    // Only the leftmost match is returned, so ERRNO is ignored. No match gives nullopt, while a
    // malformed pattern throws.
    EXPECT_EQ(regex_first_match("ERR\\w+", "ok ERROR then ERRNO"), std::optional<std::string>("ERROR"));
    EXPECT_EQ(regex_first_match("ERROR", "all fine"), std::nullopt);
    EXPECT_THROW(regex_first_match("(", "x"), std::runtime_error);
    // Catastrophic backtracking gives up with a clear failure instead of hanging.
    EXPECT_THROW(regex_first_match("(a+)+$", std::string(40, 'a') + "b"), std::runtime_error);
}

TEST(NotificationLinks, BoundedOldestDroppedFirst) {
    NotificationLinks links(2);
    links.remember("s1", 1);
    links.remember("s2", 2);
    links.remember("s3", 3);
    EXPECT_FALSE(links.find("s1"));
    EXPECT_EQ(links.find("s3"), std::optional<Json>(3));
    EXPECT_EQ(links.size(), 2u);
}

}  // namespace
}  // namespace tarvex
