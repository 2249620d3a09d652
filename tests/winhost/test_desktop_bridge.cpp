// The desktop object behind a real window's bridge: what the page reaches,
// what it may not, and the two window operations of the desktop object.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "apis/api_bridge_target.h"
#include "apis/api_desktop.h"
#include "page_wait.h"
#include "support/temp_home.h"
#include "tools/tools.h"
#include "user_input.h"
#include "window_manager.h"
#include "winhost/window_host.h"
#include "xvfb_display.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;

// Gives each test a desktop object and a temporary home, where a shell script named by BROWSER
// stands in for the system's browser. with_desktop_window joins the object to a real window and
// runs the test's routine there; opened_when reads back what the script recorded.
class DesktopBridgeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        api_ = std::make_shared<ApiDesktop>("desktop-token", get_custom_user_agent());
        record_ = fs::path(home_.path()) / "browser.txt";
        const fs::path script = fs::path(home_.path()) / "stand-in-browser";
        // The script appends its first argument as one line, quoted so that & and ? in an address
        // survive. The temporary stream closes at the end of this statement, which must come
        // before the script is run: a file still open for writing cannot be executed.
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" << record_.string() << "\"\n";
        chmod(script.c_str(), 0755);
        setenv("BROWSER", script.c_str(), 1);
    }
    void TearDown() override { unsetenv("BROWSER"); }

    // Runs `routine` against a window whose page has the desktop object's bridge.
    void with_desktop_window(const std::function<void(Window&)>& routine) {
        auto host = make_window_host();
        HostOptions options;
        options.user_agent = get_custom_user_agent();
        options.storage_dir = home_.path() + "/webview";
        std::string error;
        ASSERT_TRUE(host->open(options, error)) << error;
        WindowSpec spec;
        spec.title = "Tarvex";
        spec.html = "<!doctype html><html><body><h1>Tarvex</h1></body></html>";
        // The html above is shown under this address. Its origin is the one in bridge_origins, and
        // wait_for_page compares the whole address, so the two must change together.
        spec.base_uri = "http://127.0.0.1:19790/index.html";
        spec.width = 1280;
        spec.height = 800;
        spec.bridge = std::make_shared<ApiBridgeTarget>(api_);
        spec.bridge_origins = {"http://127.0.0.1:19790"};
        std::shared_ptr<Window> window = host->create_window(spec);
        // Set before the run starts, so the page cannot call the desktop object while it has no
        // window.
        api_->set_window(window);
        // The routine runs off the main thread, as the page helpers require, while run holds this
        // one until the window closes. The locals captured by reference therefore outlive it.
        host->run([&] {
            EXPECT_TRUE(test::wait_for_page(*window, spec.base_uri));
            routine(*window);
            window->close();
        });
    }

    // Rereads the record until its last line is the one given, since another process writes it.
    // All lines are returned, so an unwanted earlier opening shows too; after 400 rounds of 25 ms,
    // about 10 s, the result is empty.
    std::vector<std::string> opened_when(const std::string& last) {
        for (int i = 0; i < 400; ++i) {
            std::vector<std::string> lines;
            std::ifstream in(record_);
            for (std::string line; std::getline(in, line);)
                lines.push_back(line);
            if (!lines.empty() && lines.back() == last)
                return lines;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return {};
    }

    test::TempHome home_;
    std::shared_ptr<ApiDesktop> api_;
    fs::path record_;
};

TEST_F(DesktopBridgeTest, PageReachesTheTableAndCallApi) {
    struct Case {
        const char* expression;
        Json expected;
        const char* theme_after;
    };
    // The cases share one object and run in order, so the theme carries over: light from the first
    // case survives a call without a type, and gray survives each refused name. An unknown or
    // withheld name gives an errinfo reply, not a script failure.
    const std::vector<Case> cases = {
        {"window.tarvex.api.setTheme({type: 'light'})", Json(), "light"},
        {"window.tarvex.api.setTheme({})", Json(), "light"},
        {"window.tarvex.api.callApi('setTheme', {type: 'gray'})", Json(), "gray"},
        {"window.tarvex.api.callApi('setTheme')", Json(), "gray"},
        {"window.tarvex.api.callApi('nosuch', {})", Json{{"errinfo", "Api not found: nosuch"}}, "gray"},
        {"window.tarvex.api.callApi('execTask', {})", Json{{"errinfo", "Api not found: execTask"}}, "gray"},
        {"window.tarvex.api.callApi('callApi', {})", Json{{"errinfo", "Api not found: callApi"}}, "gray"},
        {"[typeof window.tarvex.api.execTask, typeof window.tarvex.api.isDesktopVersion]",
         Json{"undefined", "undefined"}, "gray"},
        {"[typeof window.tarvex.api.toggle_fullscreen, typeof window.tarvex.api.openUrlInBrowser, "
         "typeof window.tarvex.api.setTheme]",
         Json{"function", "function", "function"}, "gray"},
    };
    with_desktop_window([&](Window& window) {
        for (const Case& c : cases) {
            EXPECT_EQ(window.evaluate_script(c.expression), c.expected) << c.expression;
            EXPECT_EQ(api_->themeType(), c.theme_after) << c.expression;
        }
    });
}

TEST_F(DesktopBridgeTest, ToggleFullscreenFromThePage) {
    with_desktop_window([&](Window& window) {
        // The operation is a toggle, so the starting size must have settled before the first call.
        ASSERT_TRUE(test::wait_for_page_width(window, 1280));
        // Takes no params and ignores any that are given.
        EXPECT_EQ(window.evaluate_script("window.tarvex.api.toggle_fullscreen({a: 1})"), Json());
        // The call may return before the size changes, so the width is polled.
        EXPECT_TRUE(test::wait_for_page_width(window, test::XvfbDisplay::WIDTH));
        window.evaluate_script("window.tarvex.api.callApi('toggle_fullscreen')");
        EXPECT_TRUE(test::wait_for_page_width(window, 1280));
    });
}

TEST_F(DesktopBridgeTest, OpenUrlInBrowserOnlyForTheDesktopClient) {
    // A client without the desktop marker: nothing is opened.
    ApiDesktop browser_client("other", "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0");
    EXPECT_EQ(browser_client.callApi("openUrlInBrowser", Json{{"url", "http://127.0.0.1:1/not-this"}}),
              Json());

    with_desktop_window([&](Window& window) {
        EXPECT_EQ(
            window.evaluate_script("window.tarvex.api.openUrlInBrowser({url: 'http://127.0.0.1:1/a?b=c&d'})"),
            Json());
        // The whole list is compared: an opening by the first client would be an extra line before
        // this one.
        EXPECT_EQ(opened_when("http://127.0.0.1:1/a?b=c&d"),
                  std::vector<std::string>{"http://127.0.0.1:1/a?b=c&d"});
        // No url, or not a text: nothing to open, and no failure.
        EXPECT_EQ(window.evaluate_script("window.tarvex.api.openUrlInBrowser({})"), Json());
        EXPECT_EQ(window.evaluate_script("window.tarvex.api.openUrlInBrowser({url: 5})"), Json());
    });
}

// Every file under `folder` with its content.
std::map<std::string, std::string> files_under(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // Folders are skipped, so an empty one leaves no entry. Keys are relative, such as
        // offered/kept.txt.
        if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            files[fs::relative(entry.path(), folder).string()] =
                std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return files;
}

TEST_F(DesktopBridgeTest, NativeFileDialogsAnsweredWithKeys) {
    // A folder of its own, so that the script and the webview's storage stay out of the file
    // comparison.
    const fs::path files = fs::path(home_.path()) / "files";
    const fs::path offered = files / "offered";
    const fs::path elsewhere = files / "elsewhere";
    fs::create_directories(offered);
    fs::create_directories(elsewhere);
    std::ofstream(offered / "kept.txt") << "old notes\n";
    const std::string existing = (offered / "kept.txt").string();
    const std::string chosen = (elsewhere / "todo.txt").string();
    // dump quotes and escapes the path, which makes it a valid script string.
    const std::string new_file =
        "window.tarvex.api.createNewFile({path: " + Json(offered.string()).dump() + "})";
    const std::string open_file = "window.tarvex.api.choose_file_read({})";

    struct Case {
        const char* what;
        // Refers to new_file or open_file, which must outlive the table.
        const std::string& script;
        const char* title;
        std::vector<std::string> keys;
        const char* last_key;
        Json reply;
        std::map<std::string, std::string> files_after;
    };
    const std::map<std::string, std::string> before = {{"offered/kept.txt", "old notes\n"}};
    std::map<std::string, std::string> with_new_file = before;
    with_new_file["elsewhere/todo.txt"] = "";
    const std::vector<Case> cases = {
        // The name field has the focus; a full path there picks another folder.
        {"save to a typed path",
         new_file,
         "Save File",
         {"key", "ctrl+a", "type", "--delay", "20", chosen},
         "Return",
         Json{{"folderFiles", Json::object()}},
         with_new_file},
        {"cancelled save", new_file, "Save File", {}, "Escape", Json::object(), with_new_file},
        // Ctrl+L opens the location field of an open dialog.
        {"open a typed path",
         open_file,
         "Open File",
         {"key", "ctrl+l", "sleep", "0.5", "type", "--delay", "20", existing},
         "Return",
         Json{{"filename", existing}},
         with_new_file},
        {"cancelled open", open_file, "Open File", {}, "Escape", Json{{"filename", ""}}, with_new_file},
    };

    test::WindowManager manager;
    ASSERT_EQ(files_under(files), before);
    with_desktop_window([&](Window& window) {
        for (const Case& c : cases) {
            bool answered = false;
            // evaluate_script waits for the reply, which comes only once the dialog is answered,
            // so the keys are sent from a second thread started first.
            std::thread user([&] { answered = test::answer_file_dialog(c.title, c.keys, c.last_key); });
            const std::optional<Json> reply = window.evaluate_script(c.script);
            // Joined before answered is read, since the other thread writes it.
            user.join();
            EXPECT_TRUE(answered) << c.what;
            EXPECT_EQ(reply, std::optional<Json>(c.reply)) << c.what;
            EXPECT_EQ(files_under(files), c.files_after) << c.what;
        }
    });
}

}  // namespace
}  // namespace tarvex
