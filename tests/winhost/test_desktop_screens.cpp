// The desktop program's own screens, as a person uses them: the program's
// start sequence on a real window, its page served by its own server, signed
// in to the built account service. The Web hosts screen works with a built
// tarvex-webhost whose data folder is a real sshd login's; the local files
// screen with this machine's files and the native folder dialog. These
// operations exist only in the desktop, behind the window's bridge, so no
// browser reaches them.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "apis/api_desktop.h"
#include "apis/api_registry.h"
#include "consts/consts.h"
#include "index/initialize_app.h"
#include "observed_host.h"
#include "page_wait.h"
#include "support/cloud_process.h"
#include "support/cloud_suite.h"
#include "support/program_run.h"
#include "support/scoped_env.h"
#include "support/signed_in_team.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"
#include "support/test_account.h"
#include "support/text_files.h"
#include "support/webhost_process.h"
#include "tools/json_text.h"
#include "user_input.h"
#include "window_manager.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;

const std::string kOrigin = "http://127.0.0.1:19790";
const std::string kOriginKey = "k1Screen0tests0key0aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kHostKey = "ScreenHostKey0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKL";

// True once `expression` is truthy on the page, false after 30 s.
bool shows(Window& window, const std::string& expression) {
    return !test::wait_for_truthy(window, expression).is_null();
}

// The screen as a PNG in the folder TX_KEEP_SCREENSHOTS names, for a person
// to look at; nothing without it.
void keep_screenshot(const std::string& name) {
    if (const char* folder = std::getenv("TX_KEEP_SCREENSHOTS")) {
        // The page paints the change a moment after its document has it.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        test::run_program({"/usr/bin/import", "-window", "root", std::string(folder) + "/" + name + ".png"});
    }
}

std::string site_item(const std::string& tbh) {
    return "li[data-tbh=\"" + tbh + "\"]";
}

// The origin whose key the suite's account service holds.
struct Origin {
    static std::string origin() { return kOrigin; }
    static std::string key() { return kOriginKey; }
};

class DesktopScreens : public test::CloudSuite<Origin> {
  protected:
    void SetUp() override {
        remote_clean();
        const fs::path script = fs::path(home_.path()) / "stand-in-browser";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" << opened_.string() << "\"\n";
        chmod(script.c_str(), 0755);
        browser_.emplace("BROWSER", script.string());
        static int accounts = 0;
        team_ = std::make_unique<test::SignedInTeam>(*cloud_, *sshd_, kOrigin, kOriginKey,
                                                     "screens" + std::to_string(++accounts) + "@example.org");
    }
    void TearDown() override {
        team_.reset();
        browser_.reset();
        remote_clean();
    }

    // Runs the desktop program with `routine` on its main window, signed in
    // to the team: the page is loaded afresh after the sign-in.
    void with_signed_in_program(const std::function<void(Window&)>& routine) {
        test::ObservedHost host([&](Window& window) {
            ASSERT_TRUE(test::wait_for_page(window, HOME_ENTRY));
            auto api =
                std::dynamic_pointer_cast<ApiDesktop>(apiInstances.get(apiInstances.desktop_client_id()));
            ASSERT_TRUE(api);
            // As the sign-in page leaves it: the object holds the session,
            // the window's cookie its token.
            team_->sign_in(*api);
            window.evaluate_script("document.cookie = 'client_token=" + team_->token() +
                                   "; path=/; max-age=3600; SameSite=Strict'");
            window.evaluate_script("window.beforeReload = true, location.reload(), true");
            ASSERT_TRUE(shows(window, "!window.beforeReload && !!document.querySelector('nav.rail')"))
                << "never signed in";
            ASSERT_EQ(window.evaluate_script(test::kPageDriver), Json(true));
            EXPECT_TRUE(shows(window, "!document.querySelector('.banner')"))
                << "the workspace stream did not open: "
                << window.evaluate_script("tx.text('.banner')")->dump();
            routine(window);
        });
        // The program reads the service's address from its environment.
        test::ScopedEnv service("TARVEX_HOST", cloud_->url());
        const char* argv[] = {"tarvex"};
        EXPECT_EQ(initialize_app(1, argv, host), 0);
    }

    Json service_sites() const {
        return team_->cloud("POST", "/user/test", Json::object()).value("sites", Json::array());
    }

    static fs::path remote_data() { return test::TestAccount::get().home() / ".tarvex"; }
    static void remote_clean() {
        std::error_code ec;
        fs::remove_all(remote_data(), ec);
    }

    test::TempHome home_;
    fs::path opened_ = fs::path(home_.path()) / "opened.txt";
    std::optional<test::ScopedEnv> browser_;
    std::unique_ptr<test::SignedInTeam> team_;
};

TEST_F(DesktopScreens, WebHostsVerifiedOpenedAppliedAddedAndRemoved) {
    test::WebhostProcess webhost(remote_data(), kHostKey, cloud_->url());
    const std::string tbh = webhost.tbh();
    // Registered as an installation on the team's server s1 registers it.
    ASSERT_TRUE(service_sites().empty());
    team_->cloud("POST", "/user/webhosts",
                 Json{{"tbh", tbh}, {"target", "s1"}, {"secret", kHostKey}, {"title", "Build host"}});
    const std::string unreachable = "http://127.0.0.1:9";

    with_signed_in_program([&](Window& window) {
        const std::string item = site_item(tbh);
        ASSERT_EQ(window.evaluate_script("tx.click('nav.rail button', 'Web hosts')"), Json(true));
        ASSERT_EQ(test::wait_for_truthy(window, "tx.text('" + item + " .state')"), Json("not verified"));
        EXPECT_NE(window.evaluate_script("tx.text('" + item + " .sched-detail')")
                      ->get<std::string>()
                      .find("runs on s1"),
                  std::string::npos);

        // Verify: the web host's configuration lands in its data folder on s1
        // and the service marks it verified.
        ASSERT_EQ(window.evaluate_script("tx.click('" + item + " button', 'Verify')"), Json(true));
        EXPECT_EQ(
            test::wait_for_truthy(window, "tx.text('" + item + " .state') === 'verified' && 'verified'"),
            Json("verified"))
            << window.evaluate_script("tx.text('" + item + " [role=alert]')")->dump();
        EXPECT_EQ(parse_json_or_discarded(test::read_text_file(remote_data() / "webhost.json"))["tbh"], tbh);
        EXPECT_EQ(service_sites()[0]["verified"], true);
        keep_screenshot("web-hosts");

        // Open hands the address to the system's browser.
        ASSERT_EQ(window.evaluate_script("tx.click('" + item + " button', 'Open')"), Json(true));
        for (int i = 0; i < 200 && test::read_text_file(opened_).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        EXPECT_EQ(test::read_text_file(opened_), tbh + "\n");

        // Teams: the dialog lists the account's team, chosen; Apply closes it.
        ASSERT_EQ(window.evaluate_script("tx.click('" + item + " button', 'Teams…')"), Json(true));
        ASSERT_TRUE(shows(window, "!!document.querySelector('[role=dialog] input[type=checkbox]:checked')"));
        ASSERT_EQ(window.evaluate_script("tx.click('[role=dialog] button', 'Apply')"), Json(true));
        EXPECT_TRUE(shows(window, "!document.querySelector('[role=dialog]')"));

        // An address that is no web address is refused on the page; one that
        // does not answer is added, and its verification shows the failure.
        const std::string add_input = "input[aria-label=\"Address of a web host\"]";
        ASSERT_EQ(window.evaluate_script("tx.fill('" + add_input + "', 'ftp://example.test')"), Json(true));
        ASSERT_EQ(window.evaluate_script("tx.click('.webhosts-pane button', 'Add')"), Json(true));
        EXPECT_EQ(test::wait_for_truthy(window, "tx.text('.webhosts-pane > .team-main > [role=alert]')"),
                  Json("The address is like https://tarvex.example.com (no path)."));
        ASSERT_EQ(window.evaluate_script("tx.fill('" + add_input + "', '" + unreachable + "/')"), Json(true));
        ASSERT_EQ(window.evaluate_script("tx.click('.webhosts-pane button', 'Add')"), Json(true));
        const std::string other = site_item(unreachable);
        ASSERT_EQ(test::wait_for_truthy(window, "tx.text('" + other + " .state')"), Json("not verified"));
        EXPECT_EQ(service_sites().size(), 2u);
        ASSERT_EQ(window.evaluate_script("tx.click('" + other + " button', 'Verify')"), Json(true));
        EXPECT_TRUE(shows(window, "tx.text('" + other + " [role=alert]')"));
        EXPECT_EQ(window.evaluate_script("tx.text('" + other + " .state')"), Json("not verified"));

        // Remove asks first; the person's yes forgets the web host.
        window.evaluate_script("window.confirm = () => true");
        ASSERT_EQ(window.evaluate_script("tx.click('" + other + " button', 'Remove')"), Json(true));
        EXPECT_TRUE(shows(window, "!document.querySelector('" + other + "')"));
        const Json left = service_sites();
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0]["tbh"], tbh);
    });
}

TEST_F(DesktopScreens, LocalProjectFolderOpenedEditedAndSaved) {
    const fs::path folder = fs::path(home_.path()) / "site";
    fs::create_directories(folder);
    std::ofstream(folder / "notes.txt") << "first line\n";
    test::WindowManager manager;

    with_signed_in_program([&](Window& window) {
        ASSERT_EQ(window.evaluate_script("tx.click('nav.rail button', 'Files')"), Json(true));
        ASSERT_TRUE(shows(window, "tx.click('.files-switch button', 'This computer')"));
        ASSERT_EQ(window.evaluate_script("tx.fill('input[aria-label=\"New local project\"]', 'site')"),
                  Json(true));

        // The project's first folder comes from the native folder dialog:
        // Return in its location field goes into the folder, and the Select
        // button (Alt+S) takes the folder the dialog shows. (xdotool types
        // every word after "type", so Return is typed as a line end.)
        bool answered = false;
        std::thread user([&] {
            answered = test::answer_file_dialog(
                "Select Folder",
                {"key", "ctrl+l", "sleep", "0.5", "type", "--delay", "20", folder.string() + "/\n"}, "alt+s");
        });
        window.evaluate_script("tx.click('.files-pane button', 'Add a folder')");
        user.join();
        ASSERT_TRUE(answered);
        const std::string tree = "section[aria-label=\"Project site\"] ";
        ASSERT_TRUE(shows(window, "tx.click('" + tree + ".tree-row', 'notes.txt')"))
            << window.evaluate_script("document.querySelector('.files-side').innerText")->dump();
        // A folder made since shows after a refresh. (Made only now: inside
        // the dialog, a sub-folder would be picked in place of its parent.)
        fs::create_directories(folder / "conf");
        ASSERT_EQ(window.evaluate_script("tx.click('[aria-label=\"Refresh the projects\"]')"), Json(true));
        EXPECT_TRUE(shows(window, "!!tx.el('" + tree + ".tree-row', 'conf')"));

        // The file opens in the editor; what a person types there is saved
        // with Ctrl+S to the file on this machine.
        ASSERT_TRUE(shows(window, "tx.text('.cm-content') === 'first line' || tx.text('.cm-content')"));
        EXPECT_EQ(window.evaluate_script("tx.text('.cm-content')"), Json("first line"));
        window.evaluate_script("document.querySelector('.cm-content').focus(), true");
        const test::ProgramRun found = test::run_program(
            {"/usr/bin/timeout", "30", "/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Tarvex"});
        const std::string main_window = found.output.substr(0, found.output.find('\n'));
        ASSERT_FALSE(main_window.empty());
        ASSERT_TRUE(test::xdotool({"windowactivate", "--sync", main_window, "sleep", "0.3", "key", "ctrl+End",
                                   "type", "--delay", "20", "second line"}));
        ASSERT_TRUE(shows(window, "tx.text('.cm-content').includes('second line')"));
        ASSERT_TRUE(test::xdotool({"key", "--clearmodifiers", "ctrl+s"}));
        EXPECT_TRUE(shows(window, "tx.text('.editor-bar [role=status]') === 'Saved'"))
            << window.evaluate_script("tx.text('.editor-bar')")->dump();
        EXPECT_EQ(test::read_text_file(folder / "notes.txt"), "first line\nsecond line");
        keep_screenshot("local-files");
    });
}

}  // namespace
}  // namespace tarvex
