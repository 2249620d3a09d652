// Opening the system browser, through a stand-in browser command that
// records its arguments.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_home.h"
#include "tools/system_browser.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;

class SystemBrowserTest : public ::testing::Test {
  protected:
    void SetUp() override {
        record_ = fs::path(home_.path()) / "opened.txt";
        script_ = fs::path(home_.path()) / "stand-in-browser";
        // The script writes one argument per line to a ".part" file and renames it at the end.
        // recorded() waits for the final name, so it cannot read a half-written list.
        std::ofstream(script_) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \""
                               << record_.string() << ".part\"\nmv \"" << record_.string() << ".part\" \""
                               << record_.string() << "\"\n";
        chmod(script_.c_str(), 0755);
        // getenv gives null for an unset variable; the optional keeps that apart from an empty
        // one, so TearDown can unset it again.
        if (const char* b = std::getenv("BROWSER"))
            saved_browser_ = b;
        if (const char* p = std::getenv("PATH"))
            saved_path_ = p;
    }
    void TearDown() override {
        if (saved_browser_)
            setenv("BROWSER", saved_browser_->c_str(), 1);
        else
            unsetenv("BROWSER");
        setenv("PATH", saved_path_.c_str(), 1);
    }

    // The stand-in runs on its own: wait for what it wrote.
    std::vector<std::string> recorded() {
        // Waits at most 400 times 25 ms, about 10 seconds. If nothing was written the list stays
        // empty, and the caller's comparison fails instead of hanging.
        for (int i = 0; i < 400 && !fs::exists(record_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        std::vector<std::string> lines;
        std::ifstream in(record_);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    test::TempHome home_;
    fs::path record_;
    fs::path script_;
    std::optional<std::string> saved_browser_;
    std::string saved_path_;
};

TEST_F(SystemBrowserTest, BrowserEntryGivesTheCommand) {
    // Holds characters a shell would act on: "&", "$(...)", ";" and both quotes. It must arrive as
    // one unchanged argument.
    const std::string url = "http://127.0.0.1:19790/?a=1&b=$(touch x)';\"";
    struct Case {
        std::string browser;
        std::vector<std::string> expected;
    };
    // Without "%s" the address is added as the last argument; with it, the address is put in that
    // place and not added again. In a list split at ":", the empty first entry is skipped and the
    // next one is used.
    const std::vector<Case> cases = {
        {script_.string(), {url}},
        {script_.string() + " --new-window", {"--new-window", url}},
        {script_.string() + " --url=%s --new", {"--url=" + url, "--new"}},
        {":" + script_.string() + ":other-browser", {url}},
    };
    for (const Case& c : cases) {
        // Without this, recorded() would find the previous case's file and return at once.
        fs::remove(record_);
        setenv("BROWSER", c.browser.c_str(), 1);
        EXPECT_TRUE(open_in_system_browser(url)) << c.browser;
        EXPECT_EQ(recorded(), c.expected) << c.browser;
    }
    EXPECT_FALSE(fs::exists(fs::path(home_.path()) / "x")) << "the address went through a shell";
}

TEST_F(SystemBrowserTest, XdgOpenWithoutBrowserEntry) {
    unsetenv("BROWSER");
    // The copy keeps the execute permission set in SetUp, so it can be run under this name.
    fs::copy_file(script_, fs::path(home_.path()) / "xdg-open");
    // The temporary home goes first so that this xdg-open is found before an installed one. The
    // old path stays behind it because the script itself needs mv.
    setenv("PATH", (home_.path() + ":" + saved_path_).c_str(), 1);
    EXPECT_TRUE(open_in_system_browser("https://example.invalid/page"));
    EXPECT_EQ(recorded(), std::vector<std::string>{"https://example.invalid/page"});
}

TEST_F(SystemBrowserTest, BrowserDoesNotInheritOurDescriptors) {
    // A descriptor left open across exec, like a listening socket would be.
    int fds[2];
    // pipe() sets no close-on-exec flag, so the child would inherit both ends unless the launch
    // closes them.
    ASSERT_EQ(pipe(fds), 0);
    const fs::path script = fs::path(home_.path()) / "fd-browser";
    // The descriptor's number is written into the script, which looks for it under its own process
    // in /proc and records "open" or "closed".
    std::ofstream(script) << "#!/bin/sh\nif [ -e /proc/$$/fd/" << fds[1]
                          << " ]; then s=open; else s=closed; fi\n"
                          << "echo $s > \"" << record_.string() << ".part\"; mv \"" << record_.string()
                          << ".part\" \"" << record_.string() << "\"\n";
    chmod(script.c_str(), 0755);
    setenv("BROWSER", script.c_str(), 1);
    EXPECT_TRUE(open_in_system_browser("http://127.0.0.1/"));
    EXPECT_EQ(recorded(), std::vector<std::string>{"closed"});
    close(fds[0]);
    close(fds[1]);
}

TEST_F(SystemBrowserTest, MissingCommandIsReported) {
    setenv("BROWSER", (home_.path() + "/no-such-browser").c_str(), 1);
    // A command that cannot be started has to be reported through the return value, so the launch
    // must learn of the failure before it returns.
    EXPECT_FALSE(open_in_system_browser("http://127.0.0.1/"));
}

}  // namespace
}  // namespace tarvex
