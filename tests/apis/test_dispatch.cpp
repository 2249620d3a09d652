// Operation tables and the generic entry callApi.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "apis/api_desktop.h"
#include "apis/api_scheduler.h"

namespace tarvex {
namespace {

// A client class with operations of its own, one of which fails, and one
// that redefines a base operation.
class FailingApi : public ApiDesktop {
  public:
    using ApiDesktop::ApiDesktop;
    // callApi looks operations up by name in this table, so overriding it is enough to offer new
    // names; the tests reach boom and echo only that way.
    const OperationTable& operations() const override {
        // The static local is built on the first call and shared by all FailingApi objects, so the
        // returned reference stays valid. Starting from the base's table keeps the inherited
        // names: boom is added, while testApi takes the place of the entry already there.
        static const OperationTable table = extend_operations(
            ApiDesktop::operations(), {
                                          {"boom", bind_operation<FailingApi, &FailingApi::boom>()},
                                          {"testApi", bind_operation<FailingApi, &FailingApi::echo>()},
                                      });
        return table;
    }
    Json boom(const Json&) { throw std::runtime_error("disk on fire"); }
    // Wraps what it receives, so a test can see exactly which params callApi handed over.
    Json echo(const Json& params) { return Json{{"echo", params}}; }
};

// Some of these names, such as callApi and isDesktopVersion, are real C++ members. Being a member
// is not enough: a name without a table entry gets the same reply as one that exists nowhere.
TEST(CallApi, UnknownNamesAndInternalMembersAreNotFound) {
    ApiDesktop api("id", "ua");
    for (const char* name : {"nosuch", "execTask", "getTaskObject", "callApi", "isDesktopVersion",
                             "attach_credential_for_server", "ApiDesktop", ""}) {
        EXPECT_EQ(api.callApi(name, Json::object()),
                  (Json{{"errinfo", std::string("Api not found: ") + name}}))
            << name;
    }
}

TEST(CallApi, SetThemeChangesOnlyWithType) {
    ApiDesktop api("id", "ua");
    EXPECT_EQ(api.themeType(), "dark");
    // A null result does not tell whether the theme changed: it comes back both here, without a
    // type, and below, when the switch to light happens. Hence the separate checks of themeType.
    EXPECT_TRUE(api.callApi("setTheme", Json::object()).is_null());
    EXPECT_TRUE(api.callApi("setTheme").is_null());
    EXPECT_EQ(api.themeType(), "dark");
    EXPECT_TRUE(api.callApi("setTheme", Json{{"type", "light"}}).is_null());
    EXPECT_EQ(api.themeType(), "light");
}

TEST(CallApi, EscapedFailureBecomesFailedRecord) {
    FailingApi api("id", "ua");
    // The record joins the operation's name and the exception's what() text: "boom" and "disk on
    // fire" give "Failed: (boom) disk on fire". The parentheses around Json{...} keep its commas
    // from splitting the macro's arguments.
    EXPECT_EQ(api.callApi("boom", Json::object()), (Json{{"errinfo", "Failed: (boom) disk on fire"}}));
}

TEST(CallApi, ResultsPassUnchangedAndAbsentArgsStayAbsent) {
    ApiDesktop api("id", "ua");
    EXPECT_EQ(api.callApi("testApi"), (Json{{"errinfo", "test called"}}));
    FailingApi redefined("id", "ua");
    // The redefined entry replaced the base's.
    EXPECT_EQ(redefined.callApi("testApi", Json{{"a", 1}}), (Json{{"echo", {{"a", 1}}}}));
    // A call without params reaches the operation as null, not as an empty object.
    EXPECT_EQ(redefined.callApi("testApi"), (Json{{"echo", nullptr}}));
}

TEST(OperationTables, EachClassOffersItsOwnAndItsBasesOperations) {
    ApiDesktop desktop;
    ApiScheduler scheduler;
    // The casts give the braced list one element type; without them the two pointer types differ
    // and the loop would not compile.
    for (const ApiBase* api :
         {static_cast<const ApiBase*>(&desktop), static_cast<const ApiBase*>(&scheduler)}) {
        for (const char* name :
             {"setTheme", "testApi", "hasPermission", "reloadUserSession", "switchToTeam", "loadCredentials"})
            EXPECT_NE(api->find_operation(name), nullptr) << api->class_name() << " " << name;
    }
    const auto names = desktop.operation_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "switchToTeam"), names.end());
    // getTaskCommands must stay out of the desktop's names, so a table is not simply a list of
    // what any client class offers.
    EXPECT_EQ(std::find(names.begin(), names.end(), "getTaskCommands"), names.end());
}

// The page's list of the operations it calls (web/src/operations.ts): a
// name the backend renamed or dropped fails here, not on a user's click.
TEST(OperationTables, TheDesktopTableHoldsEveryOperationThePageCalls) {
    const auto list =
        std::filesystem::path(TARVEX_TEST_SUPPORT_DIR) / ".." / ".." / "web" / "src" / "operations.ts";
    std::ifstream in(list);
    ASSERT_TRUE(in) << list;
    std::stringstream text;
    text << in.rdbuf();
    const std::string source = text.str();
    // Only the text between the two markers is searched, so quoted words elsewhere in the page's
    // source do not count. If a marker is missing, the asserts stop the test before substr, which
    // throws on a start of npos.
    const auto begin = source.find("OPERATIONS = [");
    const auto end = source.find("] as const", begin);
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    const std::string entries = source.substr(begin, end - begin);
    // An entry is recognised only in single quotes and made of letters and underscores, so the
    // page's list has to keep to that form.
    const std::regex quoted("'([A-Za-z_]+)'");
    std::set<std::string> seen;
    ApiDesktop desktop;
    for (auto it = std::sregex_iterator(entries.begin(), entries.end(), quoted); it != std::sregex_iterator();
         ++it) {
        const std::string name = (*it)[1];
        EXPECT_TRUE(seen.insert(name).second) << name << " is listed twice";
        EXPECT_NE(desktop.find_operation(name), nullptr) << name << " is not an operation of the backend";
    }
    // With no match the loop body would not run and the test would pass without having checked a
    // name.
    EXPECT_FALSE(seen.empty());
}

TEST(ClientKinds, FollowTheUserAgentMarkers) {
    struct Case {
        const char* user_agent;
        bool desktop;
        bool mobile;
    };
    // The two markers are independent: a user agent with both counts as both kinds, and one with
    // neither, such as a plain browser's, counts as none.
    const Case cases[] = {
        {"", false, false},
        {"Mozilla/5.0 (Macintosh; Intel Mac OS X 6_1_0; x86_64) Safari/537.36 TarvexDesktop/3.9.23", true,
         false},
        {"TarvexMobile/2.0 (iPhone)", false, true},
        {"TarvexMobile TarvexDesktop", true, true},
        {"Mozilla/5.0 Firefox/120.0", false, false},
    };
    for (const Case& c : cases) {
        ApiDesktop api("id", c.user_agent);
        EXPECT_EQ(api.isDesktopVersion(), c.desktop) << c.user_agent;
        EXPECT_EQ(api.isMobileVersion(), c.mobile) << c.user_agent;
    }
}

}  // namespace
}  // namespace tarvex
