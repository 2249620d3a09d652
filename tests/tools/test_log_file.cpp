// The log file when the disk takes no more: what was logged stays, the
// failure is said on standard error, and the program goes on.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_home.h"
#include "support/text_files.h"
#include "tools/log.h"

namespace tarvex {
namespace {

TEST(LogFile, FullDiskKeepsWhatWasLoggedAndSaysSo) {
    test::TempHome home;
    const std::string path = home.path() + "/tarvex.log";
    init_log_file(path, false);
    TX_LOG_ERROR("before", "the disk filled");
    const std::string before = test::read_text_file(path);
    ASSERT_NE(before.find("'before'"), std::string::npos) << before;

    // A file size limit stands in for the full disk: writes past it fail
    // (EFBIG) as they would with ENOSPC.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = before.size() + 512;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 20; ++i)
        TX_LOG_ERROR("filling", std::string(200, 'x'), i);
    const std::string said = testing::internal::GetCapturedStderr();
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, SIG_DFL);

    EXPECT_NE(said.find("LOG ERROR"), std::string::npos) << said;
    const std::string after = test::read_text_file(path);
    EXPECT_EQ(after.substr(0, before.size()), before);
    EXPECT_LE(after.size(), before.size() + 512);

    // Once there is room again, logging goes on.
    TX_LOG_ERROR("after", "room again");
    EXPECT_NE(test::read_text_file(path).find("'after'"), std::string::npos);
    init_log_file(home.path() + "/other.log", false);
}

}  // namespace
}  // namespace tarvex
