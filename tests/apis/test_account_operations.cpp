// The account operations of every client kind: sign-out, the account
// dashboard, new versions and promotions, against the cloud stand-in; the
// desktop's session merge.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "apis/api_desktop.h"
#include "consts/consts.h"
#include "support/cloud_standin_process.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;

// The three agents make the client kinds: a plain browser, the mobile app and the desktop. What
// the API answers, and whether it opens a browser itself, depends on them.
const char kBrowserAgent[] = "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0";
const char kMobileAgent[] = "Mozilla/5.0 (iPhone) TarvexMobile/2.1";
const char kDesktopAgent[] = "Mozilla/5.0 (X11; Linux x86_64) TarvexDesktop/3.9.23";

class AccountOperations : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_host_ = TARVEX_HOST;
        TARVEX_HOST = cloud_.base_url();
        // The stand-in browser appends each address it is given.
        std::ofstream(script_) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" << opened_.string() << "\"\n";
        ::chmod(script_.c_str(), 0755);
    }
    void TearDown() override { TARVEX_HOST = saved_host_; }
    // The addresses the browser has been given, once `count` have arrived.
    std::vector<std::string> opened(std::size_t count) {
        std::vector<std::string> lines;
        // Polls for up to 400 * 25 ms = 10 s, since the script may write after the API call has
        // returned. The file is reopened on every pass, and one that does not exist yet reads as
        // no lines. On a timeout the lines found so far are returned, so the caller's comparison
        // fails instead of hanging.
        for (int i = 0; i < 400; ++i) {
            lines.clear();
            std::ifstream in(opened_);
            for (std::string line; std::getline(in, line);)
                lines.push_back(line);
            if (lines.size() >= count)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return lines;
    }

    test::TempHome home_;
    test::CloudStandinProcess cloud_;
    const fs::path opened_ = fs::path(home_.path()) / "opened.txt";
    const fs::path script_ = fs::path(home_.path()) / "browser.sh";
    test::ScopedEnv browser_{"BROWSER", script_.string()};
    test::ScopedEnv release_base_{"TARVEX_RELEASE_BASE", "https://downloads.example"};
    std::string saved_host_;
};

// Checks how the agent text selects the archive, which versions are refused, and that only the
// desktop client starts a browser.
TEST_F(AccountOperations, DownloadNewVersionPicksTheArchiveAndOpensOnlyTheDesktopsBrowser) {
    struct Case {
        const char* agent;
        const char* archive;
    };
    // The overlapping agents fix the precedence: aarch64 wins over x86_64 when both appear, and
    // Macintosh wins over Linux. Linux without a known architecture falls through to the Windows
    // archive, just as a Windows agent does.
    const Case cases[] = {
        {"X11; Linux x86_64 Firefox", "Tarvex-linux-standalone-x86_64.zip"},
        {"X11; Linux aarch64", "Tarvex-linux-standalone-aarch64.zip"},
        {"Linux x86_64 aarch64", "Tarvex-linux-standalone-aarch64.zip"},
        {"Macintosh; Intel Mac OS X 14_0; Linux x86_64", "Tarvex-mac-universal.zip"},
        {"X11; Linux", "Tarvex-windows-standalone.zip"},
        {"Windows NT 10.0; Win64; x64", "Tarvex-windows-standalone.zip"},
    };
    for (const Case& c : cases) {
        ApiOverHttp browser("b", c.agent);
        EXPECT_EQ(browser.callApi("downloadNewVersion", Json{{"version", "3.9.24"}}),
                  (Json{{"url", std::string("https://downloads.example/releases/3.9.24/") + c.archive}}))
            << c.agent;
    }
    ApiOverHttp browser("b", kBrowserAgent);
    // A missing, an empty and a non-string version all give the same answer, so the number 3 is
    // not converted to text.
    for (const Json& bad : {Json::object(), Json{{"version", ""}}, Json{{"version", 3}}})
        EXPECT_EQ(browser.callApi("downloadNewVersion", bad), (Json{{"errinfo", "No version"}}))
            << bad.dump();
    // The version becomes part of a path, so only digits joined by single dots pass: the list
    // covers path steps, empty parts as in "3..9" or "3.", a query and a letter prefix.
    for (const char* bad : {"3.9.24/../../x", "3..9", ".3", "3.", "3.9.24?x=1", "v3"})
        EXPECT_TRUE(browser.callApi("downloadNewVersion", Json{{"version", bad}})["errinfo"]
                        .get<std::string>()
                        .starts_with("Invalid version"))
            << bad;

    ApiDesktop desktop("d", kDesktopAgent);
    EXPECT_EQ(desktop.callApi("downloadNewVersion", Json{{"version", "4.0"}}),
              (Json{{"url", "https://downloads.example/releases/4.0/Tarvex-linux-standalone-x86_64.zip"}}));
    // The browser clients above opened nothing: the desktop's address is the
    // only one.
    EXPECT_EQ(opened(1), std::vector<std::string>{
                             "https://downloads.example/releases/4.0/Tarvex-linux-standalone-x86_64.zip"});
}

// The first half collects calls that must not reach the cloud, the second sends one valid
// promotion and looks at the request it made.
TEST_F(AccountOperations, PromotionGoesOnlyToAServicePathWithTheToken) {
    ApiOverHttp api("p", kBrowserAgent);
    api.set_user_token("tok-p");
    // The key decides first: "Spring" is refused although its path is well formed, and so is a
    // call without a key.
    EXPECT_EQ(api.callApi("callPromotion", Json{{"key", "Spring"}, {"url", "/promo"}}),
              (Json{{"errinfo", "Not a promotion"}}));
    EXPECT_EQ(api.callApi("callPromotion", Json::object()), (Json{{"errinfo", "Not a promotion"}}));
    // A promotion key without a url is no error; it gives null and sends nothing.
    EXPECT_EQ(api.callApi("callPromotion", Json{{"key", "Promotion2026"}}), Json());
    // The token travels with the request, so the url has to be a plain path on the service.
    // Relative text, parent steps at either end, a full address and a path that carries an address
    // in its query are all refused.
    for (const char* bad : {"promo", "/../user/test", "/promo/..", "https://evil.example/x", "/x?u=http://e"})
        EXPECT_TRUE(
            api.callApi("callPromotion", Json{{"key", "Promotion1"}, {"url", bad}}).contains("errinfo"))
            << bad;
    // Counts requests to every path, which proves that the refusals above happened before anything
    // was sent.
    EXPECT_EQ(cloud_.requests().size(), 0u);

    cloud_.reply("/promo/claim", Json{{"granted", true}});
    EXPECT_EQ(api.callApi("callPromotion", Json{{"key", "Promotion1"}, {"url", "/promo/claim"}}),
              (Json{{"granted", true}}));
    // The token is the client's own and the body is an empty object, so neither the key nor the
    // url is passed on in it.
    const Json sent = cloud_.requests("/promo/claim");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["token"], "tok-p");
    EXPECT_EQ(sent[0]["body"], "{}");
}

// Mobile gets a fixed page, a browser gets a landing address with a one-time code, and the desktop
// opens that address itself.
TEST_F(AccountOperations, AccountDashboardByClientKind) {
    ApiOverHttp mobile("m", kMobileAgent);
    EXPECT_EQ(mobile.callApi("gotoAccountDashboard"), (Json{{"url", cloud_.base_url() + "/mob/home"}}));
    // The mobile answer is built locally, without asking the cloud for a code.
    EXPECT_EQ(cloud_.requests("/user/landing").size(), 0u);

    cloud_.set_session("tok-b", Json{{"team0", "t"}});
    cloud_.reply("/user/landing", Json{{"otp", "O+1"}});
    ApiOverHttp browser("b", kBrowserAgent);
    browser.set_user_token("tok-b");
    // The code goes into the query as it came: "O+1" stays "O+1" and is not percent-encoded.
    EXPECT_EQ(browser.callApi("gotoAccountDashboard"),
              (Json{{"url", cloud_.base_url() + "/txapi/user/landing?s=O+1"}}));
    ApiDesktop desktop("d", kDesktopAgent);
    // The desktop answers with an empty object because the address went to the browser script.
    // Finding exactly one address there also shows that the browser client opened none.
    EXPECT_EQ(desktop.callApi("gotoAccountDashboard"), Json::object());
    EXPECT_EQ(opened(1), std::vector<std::string>{cloud_.base_url() + "/txapi/user/landing?s=O+1"});

    // A refusal is handed on with its text, while an empty code gives null and no address.
    cloud_.refuse("/user/landing", "Not now");
    EXPECT_EQ(browser.callApi("gotoAccountDashboard"), (Json{{"errinfo", "Not now"}}));
    cloud_.reply("/user/landing", Json{{"otp", ""}});
    EXPECT_EQ(browser.callApi("gotoAccountDashboard"), Json());
}

// Follows one browser client through a refused, a successful and a failed sign-out, to show when
// the token is dropped.
TEST_F(AccountOperations, SignoutByClientKind) {
    ApiOverHttp mobile("m", kMobileAgent);
    mobile.set_user_token("tok-m");
    EXPECT_EQ(mobile.callApi("signout"), (Json{{"url", cloud_.base_url() + "/mob/signout"}}));
    EXPECT_EQ(cloud_.requests("/signout").size(), 0u);

    cloud_.set_session("tok-b", Json{{"team0", "t"}});
    ApiOverHttp browser("b", kBrowserAgent);
    browser.set_user_token("tok-b");
    // Loads a session first, so that the empty session checked after the sign-out means it was
    // cleared.
    ASSERT_FALSE(has_errinfo(browser.callApi("reloadUserSession", Json::object())));
    cloud_.refuse("/signout", "Stay");
    EXPECT_EQ(browser.callApi("signout"), (Json{{"errinfo", "Stay"}}));
    // A refused sign-out leaves the user signed in with the same token.
    EXPECT_EQ(browser.userToken(), "tok-b");
    // Removes the refusal, so the next sign-out succeeds and empties both token and session.
    cloud_.control("POST", "clear_rules", Json::object());
    EXPECT_EQ(browser.callApi("signout"), Json::object());
    EXPECT_EQ(browser.userToken(), "");
    EXPECT_EQ(browser.userSession(), Json::object());

    cloud_.fail("/signout", 500, Json::object());
    browser.set_user_token("tok-x");
    // Only the start of the message is compared, which names the failed call; what follows is left
    // open.
    EXPECT_TRUE(browser.callApi("signout")["errinfo"].get<std::string>().starts_with("Failed: (signout) "));
    EXPECT_EQ(browser.userToken(), "tok-x") << "no answer changes nothing";
}

TEST(DesktopSession, UpdateSessionMergesKeys) {
    ApiDesktop desktop("d", kDesktopAgent);
    // The session starts with two keys. The update below replaces "sites", adds "extra" and leaves
    // out "team0", which therefore has to survive.
    desktop.adopt_session_reply(Json{{"team0", "t"}, {"sites", Json::array()}}, Json::object());
    const Json sites = Json::parse(R"([{"tbh": "x"}])");
    const Json merged = desktop.callApi("update_session", Json{{"sites", sites}, {"extra", 1}});
    EXPECT_EQ(merged["team0"], "t");
    EXPECT_EQ(merged["sites"], sites);
    EXPECT_EQ(merged["extra"], 1);
    // The answer is the whole merged session, not just the keys that were sent.
    EXPECT_EQ(desktop.userSession(), merged);
}

}  // namespace
}  // namespace tarvex

namespace tarvex {
namespace {

// A window that has only a cookie store: get_token asks nothing else.
class CookieJarWindow : public Window {
  public:
    explicit CookieJarWindow(std::vector<Cookie> cookies) : cookies_(std::move(cookies)) {}
    std::string title() const override { return "jar"; }
    bool load_url(const std::string&) override { return false; }
    std::optional<nlohmann::ordered_json> evaluate_script(const std::string&) override {
        return std::nullopt;
    }
    void toggle_fullscreen() override {}
    std::optional<std::string> choose_file_read() override { return std::nullopt; }
    std::optional<std::string> choose_file_write(const std::string&, const std::string&) override {
        return std::nullopt;
    }
    std::optional<std::string> choose_folder() override { return std::nullopt; }
    std::vector<Cookie> cookies() override { return cookies_; }
    void close() override {}

  private:
    std::vector<Cookie> cookies_;
};

// Shows the order of sources for a token: one already set stays, otherwise the window's cookies
// are searched, and without a window the answer is an empty object.
TEST(DesktopSession, GetTokenRestoresTheWindowsCookie) {
    ApiDesktop desktop("d", kDesktopAgent);
    EXPECT_EQ(desktop.callApi("get_token"), Json::object()) << "no window, no token";
    // Two cookies share the name client_token, and the first in the list wins, so the answer is
    // "tok-kept" and not "tok-later". The client_id cookie is passed over.
    desktop.set_window(std::make_shared<CookieJarWindow>(std::vector<Cookie>{
        {"client_id", "x", "127.0.0.1", "/"},
        {"client_token", "tok-kept", "127.0.0.1", "/"},
        {"client_token", "tok-later", "localhost", "/"},
    }));
    EXPECT_EQ(desktop.callApi("get_token", Json{{"ignored", true}}), (Json{{"token", "tok-kept"}}));
    // The cookie's token is also stored in the client, which is why the empty jar set next still
    // gives it.
    EXPECT_EQ(desktop.userToken(), "tok-kept");
    desktop.set_window(std::make_shared<CookieJarWindow>(std::vector<Cookie>{}));
    EXPECT_EQ(desktop.callApi("get_token"), (Json{{"token", "tok-kept"}})) << "a token already set stays";
}

}  // namespace
}  // namespace tarvex
