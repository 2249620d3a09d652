// The GTK window host against a real X server (a private Xvfb), with a small
// bridge target standing in for the desktop API object.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtk/gtk.h>

#include "page_wait.h"
#include "support/temp_home.h"
#include "winhost/window_host.h"
#include "xvfb_display.h"

namespace tarvex {
namespace {

using Json = nlohmann::ordered_json;

// Answers `echo` with its params, fails `fail`, and holds each `meet` call
// until `meet_count` of them are inside at once (or gives up after a while),
// which only works when calls run concurrently.
class SmallTarget : public BridgeTarget {
  public:
    // With the default of 3, a page that makes fewer `meet` calls gets its answers only after the
    // wait runs out, with `met` false.
    explicit SmallTarget(int meet_count = 3) : meet_count_(meet_count) {}

    // The page sees these names as functions on window.tarvex.api, next to callApi;
    // BridgeCallsRoundTrip compares the whole list, so a new name has to be added there too.
    std::vector<std::string> operation_names() const override { return {"echo", "fail", "meet"}; }

    // Any name other than `echo` and `fail` is handled as `meet`. The text of the exception
    // reaches the page as the message of the rejected promise.
    Json call_operation(const std::string& name, const Json& params) override {
        if (name == "echo")
            return params;
        if (name == "fail")
            throw std::runtime_error("boom");
        std::unique_lock lock(mutex_);
        // The count never goes down, so once enough calls have met, later ones pass at once; hence
        // the test for "at least" below. wait_for releases the mutex while it waits, which is what
        // lets the other calls in to raise the count.
        ++inside_;
        met_.notify_all();
        const bool met =
            met_.wait_for(lock, std::chrono::seconds(30), [&] { return inside_ >= meet_count_; });
        return Json{{"met", met}};
    }

    Json call_api(const std::string& function_name, const Json& args) override {
        // An unknown function is answered with a value and not an exception, so the page's promise
        // resolves with `errinfo`.
        if (function_name != "echo")
            return Json{{"errinfo", "Api not found: " + function_name}};
        return call_operation(function_name, args);
    }

  private:
    const int meet_count_;
    std::mutex mutex_;
    std::condition_variable met_;
    int inside_ = 0;
};

// The HTML is handed over in the spec, so this address only gives the page its origin and names
// the origin that may call the bridge.
constexpr const char* PAGE_ADDRESS = "http://127.0.0.1:9/";
constexpr const char* PAGE = R"(<!doctype html><html><body style="background:#204080">
<h1 style="color:#ffffff">Window host test</h1></body></html>)";

// Each test gets a fresh fixture and so its own home folder, while several with_window calls
// within one test share it. The cookie tests rest on both.
class WindowHostTest : public ::testing::Test {
  protected:
    // Opens a host and one window on the test page, runs `routine` on the
    // start routine's thread, then closes the window and ends the loop.
    // Gives the window back after the host has gone.
    std::shared_ptr<Window> with_window(WindowSpec spec, const std::function<void(Window&)>& routine,
                                        HostOptions options = {}) {
        auto host = make_window_host();
        if (options.storage_dir.empty())
            options.storage_dir = home_.path() + "/webview";
        // EXPECT_TRUE does not leave the function, so a failed open is caught by its error text
        // and answered with null.
        std::string error;
        EXPECT_TRUE(host->open(options, error)) << error;
        if (!error.empty())
            return nullptr;
        std::shared_ptr<Window> window = host->create_window(spec);
        host->run([&] {
            EXPECT_TRUE(test::wait_for_page(*window, spec.base_uri));
            // An ASSERT that fails inside `routine` returns from that lambda alone, so the close
            // below still runs and the loop still ends.
            routine(*window);
            window->close();
        });
        return window;
    }

    // The default argument is evaluated at each call, so every test starts with a target whose
    // `meet` count is 0. Passing nullptr gives a window without a bridge.
    static WindowSpec page_spec(std::shared_ptr<BridgeTarget> bridge = std::make_shared<SmallTarget>()) {
        WindowSpec spec;
        spec.title = "Tarvex";
        spec.html = PAGE;
        spec.base_uri = PAGE_ADDRESS;
        spec.width = 800;
        spec.height = 600;
        spec.bridge = std::move(bridge);
        spec.bridge_origins = {PAGE_ADDRESS};
        return spec;
    }

    test::TempHome home_;
};

TEST_F(WindowHostTest, NoDisplayIsReportedInOneLine) {
    // Copied before unsetenv, as the pointer from getenv need not stay valid afterwards. DISPLAY
    // has to be set here, which XvfbEnvironment sees to.
    const std::string display = std::getenv("DISPLAY");
    unsetenv("DISPLAY");
    auto host = make_window_host();
    std::string error;
    EXPECT_FALSE(host->open({}, error));
    // Put back before the remaining checks, because later tests in this process need the display.
    setenv("DISPLAY", display.c_str(), 1);
    EXPECT_NE(error.find("display"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
}

TEST_F(WindowHostTest, TokenIsRandomPerHost) {
    auto a = make_window_host();
    auto b = make_window_host();
    EXPECT_GE(a->token().size(), 32u);
    EXPECT_NE(a->token(), b->token());
}

TEST_F(WindowHostTest, BridgeCallsRoundTrip) {
    struct Case {
        const char* expression;
        // A braced list becomes an object when each element is a pair that starts with a string,
        // and an array otherwise: {{"a", 1}} is {"a":1}, but {1, 2} is [1,2]. Json() is null,
        // which is what echo() without an argument gives.
        Json expected;
    };
    const std::vector<Case> cases = {
        {"window.tarvex.api.echo({type: 'light', n: [1, 2]})", Json{{"type", "light"}, {"n", {1, 2}}}},
        {"window.tarvex.api.echo()", Json()},
        {"window.tarvex.api.echo('text \\u00e9')", "text \u00e9"},
        {"window.tarvex.api.callApi('echo', {a: 1})", Json{{"a", 1}}},
        {"window.tarvex.api.callApi('nosuch', {})", Json{{"errinfo", "Api not found: nosuch"}}},
        {"window.tarvex.api.fail({}).then(() => 'resolved', (e) => 'rejected: ' + e.message)",
         "rejected: boom"},
        {"Object.keys(window.tarvex.api).sort()", Json{"callApi", "echo", "fail", "meet"}},
        // Names outside the table cannot be reached by posting to the channel either.
        {"window.webkit.messageHandlers.tarvex.postMessage(JSON.stringify({name: 'toString', args: []}))"
         ".then(() => 'resolved', (e) => 'rejected')",
         "rejected"},
    };
    with_window(page_spec(), [&](Window& window) {
        for (const Case& c : cases) {
            // A promise is awaited and its value returned. A null result is still a value,
            // distinct from the empty optional, and the cases that may reject turn the rejection
            // into text so it can be compared too.
            std::optional<Json> result = window.evaluate_script(c.expression);
            ASSERT_TRUE(result) << c.expression;
            EXPECT_EQ(*result, c.expected) << c.expression;
        }
    });
}

TEST_F(WindowHostTest, BridgeCallsRunConcurrently) {
    with_window(page_spec(std::make_shared<SmallTarget>(3)), [&](Window& window) {
        // The three calls start without waiting for each other, so all can be inside `meet`
        // together. Handled one by one, the first two would time out with counts of 1 and 2,
        // giving [false, false, true].
        std::optional<Json> result = window.evaluate_script(
            "Promise.all([1, 2, 3].map(() => window.tarvex.api.meet({}))).then((r) => r.map((x) => x.met))");
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, Json({true, true, true}));
    });
}

TEST_F(WindowHostTest, PagesOfOtherOriginsCannotCallTheBridge) {
    WindowSpec spec = page_spec();
    // Only the page's address changes; bridge_origins still names 127.0.0.1. The api object is
    // present all the same, and the refusal arrives as a rejected promise.
    spec.base_uri = "http://127.0.0.2:9/";
    with_window(spec, [&](Window& window) {
        std::optional<Json> result =
            window.evaluate_script("window.tarvex.api.echo({}).then(() => 'resolved', (e) => e.message)");
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, "This page may not call the desktop API");
    });
}

TEST_F(WindowHostTest, WindowWithoutBridgeHasNoApi) {
    WindowSpec spec = page_spec(nullptr);
    with_window(spec, [&](Window& window) {
        // Without a bridge the whole window.tarvex object is absent, not just its functions.
        EXPECT_EQ(window.evaluate_script("typeof window.tarvex"), Json("undefined"));
        EXPECT_EQ(window.title(), "Tarvex");
    });
}

TEST_F(WindowHostTest, UserAgentAndEvaluation) {
    HostOptions options;
    options.user_agent = "Mozilla/5.0 (X11; Linux x86_64) TarvexDesktop/3.9.23";
    with_window(
        page_spec(),
        [&](Window& window) {
            // with_window fills in the storage folder on its own copy of the options, so the
            // captured one still holds just what was set here.
            EXPECT_EQ(window.evaluate_script("navigator.userAgent"), Json(options.user_agent));
            EXPECT_EQ(window.evaluate_script("1 + 1;"), Json(2));
            EXPECT_EQ(window.evaluate_script("Promise.resolve({a: [true]})"), Json({{"a", {true}}}));
            // A script that yields undefined gives JSON null, whereas one that throws, as on the
            // next line, gives no value at all.
            EXPECT_EQ(window.evaluate_script("undefined"), Json());
            EXPECT_EQ(window.evaluate_script("nosuchvariable.x"), std::nullopt);
            EXPECT_EQ(window.evaluate_script("window.innerWidth"), Json(800));
        },
        options);
}

TEST_F(WindowHostTest, FullScreenTogglesBackAndForth) {
    with_window(page_spec(), [&](Window& window) {
        // Waiting for the starting width first makes sure that the changes seen below come from
        // the toggles: 800, then the full 1600 of the screen, then 800 again.
        ASSERT_TRUE(test::wait_for_page_width(window, 800));
        window.toggle_fullscreen();
        EXPECT_TRUE(test::wait_for_page_width(window, test::XvfbDisplay::WIDTH));
        window.toggle_fullscreen();
        EXPECT_TRUE(test::wait_for_page_width(window, 800));
    });
}

// The page hands a cookie to the cookie store in its own time: wait for it.
bool has_cookie(Window& window, const std::string& name, const std::string& value) {
    // 200 rounds with 50 ms between them give the cookie about ten seconds, and each round asks
    // the window for its cookies afresh.
    for (int i = 0; i < 200; ++i) {
        for (const Cookie& cookie : window.cookies())
            if (cookie.name == name && cookie.value == value)
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST_F(WindowHostTest, CookiesPersistAcrossHosts) {
    with_window(page_spec(), [&](Window& window) {
        // max-age makes this a persistent cookie; without it, it would be a session cookie and not
        // be kept for the next run. The check that follows also holds the window open until the
        // store has it.
        window.evaluate_script("document.cookie = 'client_token=abc123; max-age=3600; path=/'");
        EXPECT_TRUE(has_cookie(window, "client_token", "abc123"));
    });
    // A new run on the same data folder still has it.
    with_window(page_spec(),
                [&](Window& window) { EXPECT_TRUE(has_cookie(window, "client_token", "abc123")); });
}

TEST_F(WindowHostTest, PrivateModeKeepsNothing) {
    HostOptions options;
    options.private_mode = true;
    with_window(
        page_spec(),
        [&](Window& window) {
            // This cookie has a max-age as well, so outside private mode it would outlive the
            // host. Both runs use the same options and folder, so only the mode can keep the
            // second one empty.
            window.evaluate_script("document.cookie = 'k=v; max-age=3600; path=/'");
            EXPECT_TRUE(has_cookie(window, "k", "v"));
        },
        options);
    with_window(
        page_spec(), [&](Window& window) { EXPECT_TRUE(window.cookies().empty()); }, options);
}

// Presses the dialog's button for `response`, as the user would.
void press(GtkDialog* dialog, int response) {
    // Clicking runs the button's own handlers, as a real click does. The dialog must have a button
    // for `response`.
    gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(dialog, response)));
}

bool in_folder(GtkDialog* dialog, const std::string& folder) {
    // GTK returns a newly allocated string, or null while no folder is set; g_free accepts both.
    char* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
    const bool there = current && folder == current;
    g_free(current);
    return there;
}

// Works the next file dialog that appears, the way a user would: `step` runs
// on the main thread with the dialog every 50 ms until it answers true (the
// dialog fills itself in asynchronously, so a step may have to wait for it).
void work_next_file_dialog(std::function<bool(GtkDialog*)> step) {
    // Call this before the choose_ call, which returns only once the dialog is answered. GLib lets
    // any thread add a timeout, and the callback runs in the main loop. The source owns the heap
    // copy of `step`, freed by the last argument when the source is removed.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 50,
        [](gpointer data) -> gboolean {
            // The list belongs to the caller but the windows in it do not, so only the list is
            // freed.
            GList* toplevels = gtk_window_list_toplevels();
            GtkDialog* found = nullptr;
            // Dialogs that are not mapped are passed over, so `step` gets one that is on screen.
            for (GList* item = toplevels; item && !found; item = item->next)
                if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_mapped(GTK_WIDGET(item->data)))
                    found = GTK_DIALOG(item->data);
            g_list_free(toplevels);
            const bool done = found && (*static_cast<std::function<bool(GtkDialog*)>*>(data))(found);
            return done ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
        },
        new std::function<bool(GtkDialog*)>(std::move(step)),
        [](gpointer data) { delete static_cast<std::function<bool(GtkDialog*)>*>(data); });
}

TEST_F(WindowHostTest, FileDialogsGiveThePathOrNothing) {
    const std::string folder = home_.path();
    const std::string projects = folder + "/projects";
    std::filesystem::create_directories(projects);
    with_window(page_spec(), [&](Window& window) {
        work_next_file_dialog([](GtkDialog* dialog) {
            press(dialog, GTK_RESPONSE_CANCEL);
            return true;
        });
        EXPECT_EQ(window.choose_file_read(), std::nullopt);

        // Save: the dialog opens in the given folder with the given name.
        work_next_file_dialog([&](GtkDialog* dialog) {
            // Accepting before the folder has loaded could give another path, so the step tries
            // again at the next tick.
            if (!in_folder(dialog, folder))
                return false;
            press(dialog, GTK_RESPONSE_ACCEPT);
            return true;
        });
        EXPECT_EQ(window.choose_file_write(folder, "notes.txt"),
                  std::optional<std::string>(folder + "/notes.txt"));

        // Kept across ticks: the folder is requested until GTK takes the request, and later ticks
        // wait until the dialog reports it. The references captured by the step stay valid because
        // choose_folder does not return before it is answered.
        bool asked = false;
        work_next_file_dialog([&](GtkDialog* dialog) {
            if (!asked) {
                asked = gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), projects.c_str());
                return false;
            }
            if (!in_folder(dialog, projects))
                return false;
            press(dialog, GTK_RESPONSE_ACCEPT);
            return true;
        });
        EXPECT_EQ(window.choose_folder(), std::optional<std::string>(projects));
    });
}

TEST_F(WindowHostTest, CallsAfterTheLoopEndedAnswerNothing) {
    std::shared_ptr<Window> window = with_window(page_spec(), [](Window&) {});
    ASSERT_TRUE(window);
    // The shared pointer keeps the window object alive after its host has gone. Each call must
    // return its empty answer instead of waiting for a loop that no longer runs.
    EXPECT_EQ(window->evaluate_script("1"), std::nullopt);
    EXPECT_FALSE(window->load_url("about:blank"));
    EXPECT_TRUE(window->cookies().empty());
    EXPECT_EQ(window->choose_file_read(), std::nullopt);
    // These two give no result to compare, so returning at all is the test; the window was already
    // closed once by with_window.
    window->toggle_fullscreen();
    window->close();
}

}  // namespace
}  // namespace tarvex
