/*
 * Runs initVariants in normal and debug mode, then reads back the global settings it fills in and
 * the log file under a temporary home. The globals are shared by the whole process, so each test
 * calls initVariants itself before it checks them. The home folder and TARVEX_HOST have to be set
 * before that call.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "consts/consts.h"
#include "support/temp_home.h"
#include "tools/log.h"

namespace tarvex {
namespace {

// A file that cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::chrono::system_clock::time_point local_time(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // -1 lets mktime work out whether daylight saving applies, so the hour stays as given in any
    // time zone.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(Configuration, NormalMode) {
    test::TempHome home;
    unsetenv("TARVEX_HOST");
    // The fixed time makes the r value predictable: 2024-03-15 14:25:30 becomes 2024.0315.142530.
    initVariants(false, "3.9.23", local_time(2024, 3, 15, 14, 25, 30));
    EXPECT_FALSE(IS_DEBUG);
    EXPECT_EQ(HOME_ENTRY, "http://127.0.0.1:19790/index.html?v=3.9.23&r=2024.0315.142530");
    EXPECT_EQ(TARVEX_HOST, TARVEX_BUILD_HOST);
    EXPECT_EQ(std::string(API_ROOT), "/txapi");
    ASSERT_EQ(DEFAULT_EXCLUDE.size(), 5u);
    EXPECT_EQ(DEFAULT_EXCLUDE[4], "node_modules");

    // Only errors reach the file in normal mode.
    TX_LOG_INFO("Websocket server started on port", 19790);
    TX_LOG_ERROR("Websocket server failed to start on port", 19790, "Address already in use");
    const std::string log = read_file(home.path() + "/tarvex.log");
    EXPECT_EQ(log.find("started"), std::string::npos);
    // regex_match must cover the whole file, so exactly one record may be there.
    const std::regex record(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - test_configuration\.cpp:\d+ - ERROR - )"
        R"(\('Websocket server failed to start on port', 19790, 'Address already in use'\)\n)");
    EXPECT_TRUE(std::regex_match(log, record)) << log;
}

TEST(Configuration, EnvironmentOverridesCloudHost) {
    test::TempHome home;
    setenv("TARVEX_HOST", "http://127.0.0.1:9/", 1);
    initVariants(false, "3.9.23");
    // The trailing slash is dropped.
    EXPECT_EQ(TARVEX_HOST, "http://127.0.0.1:9");
    unsetenv("TARVEX_HOST");
}

TEST(Configuration, DebugModeKeepsItsOwnValuesAndLogsInfo) {
    test::TempHome home;
    setenv("TARVEX_HOST", "http://127.0.0.1:9", 1);
    initVariants(true, "3.9.23");
    unsetenv("TARVEX_HOST");
    EXPECT_TRUE(IS_DEBUG);
    EXPECT_EQ(HOME_ENTRY, "http://localhost:3000");
    // Debug mode ignores the variable set above.
    EXPECT_EQ(TARVEX_HOST, "http://localhost:8080");
    TX_LOG_INFO("Socket Init", "127.0.0.1", "it's", "workspace");
    const std::string log = read_file(home.path() + "/tarvex.log");
    // Values are logged like a Python tuple, with the quote inside "it's" escaped.
    EXPECT_NE(log.find(" - INFO - ('Socket Init', '127.0.0.1', 'it\\'s', 'workspace')"), std::string::npos)
        << log;
}

}  // namespace
}  // namespace tarvex
