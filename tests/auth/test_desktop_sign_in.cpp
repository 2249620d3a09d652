// The desktop's sign-in end to end: the operation opens the system browser (a
// stand-in browser command that follows the service's sign-in page to our
// own "/callback/oauth" over real HTTP), the page's poll of
// querySigninResult gets the token, and reloadUserSession loads the session.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "apis/api_desktop.h"
#include "apis/api_registry.h"
#include "auth/sign_in.h"
#include "consts/consts.h"
#include "server/http_routes.h"
#include "server/http_server.h"
#include "support/cloud_standin_process.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "tbhs/key_table.h"

namespace tarvex {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

const std::string kKey = "DesktopKey0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNO";
// The user agent carries letters outside ASCII so that the signed text needs
// its escapes; the service checks it with its own JSON writer.
const std::string kDesktopAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 Bürö-Ωmega😀 "
    "TarvexDesktop/3.9.23";

class DesktopSignIn : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_host_ = TARVEX_HOST;
        TARVEX_HOST = cloud_.base_url();

        ServerOptions options;
        options.loopback_host_only = true;
        routes_ = std::make_unique<HttpRoutes>(options);
        server_ = std::make_unique<HttpServer>(*routes_);
        // Port 0 lets the system pick a free one. Listening before the thread starts means the
        // port is known when origin_ is built, and early connections wait in the queue.
        server_->listen("127.0.0.1", 0);
        runner_ = std::thread([this] { server_->run(); });
        origin_ = "http://127.0.0.1:" + std::to_string(server_->port());

        fs::create_directories(home_.path() + "/.tarvex");
        const std::string table = home_.path() + "/.tarvex/tbhs.json";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its mode is changed and the table is loaded.
        std::ofstream(table) << Json{{origin_, kKey}}.dump();
        ::chmod(table.c_str(), 0600);
        ASSERT_TRUE(tbhs().load_default());
        // The service gets the same key for the same origin, without which it could not verify the
        // signature.
        cloud_.control("POST", "host_key", Json{{"tbh", origin_}, {"key", kKey}});

        desktop_ = std::make_shared<ApiDesktop>(kDesktopId, kDesktopAgent);
        // Registered under its id so that the callback, which arrives on the server's thread,
        // reaches the same object the test polls.
        apiInstances.put(kDesktopId, desktop_);
        apiInstances.set_desktop_client_id(kDesktopId);
    }
    void TearDown() override {
        // run() has to return before join can, so the stop comes first.
        server_->stop();
        runner_.join();
        apiInstances.remove(kDesktopId);
        apiInstances.set_desktop_client_id("");
        // Loads from a path the fixture never writes, in place of the table in the temporary home.
        tbhs().load(home_.path() + "/none");
        TARVEX_HOST = saved_host_;
    }

    // What the stand-in browser saw last (it runs on its own).
    Json browser_record() {
        // Waits at most 1200 x 25 ms = 30 seconds for the record file to appear.
        for (int i = 0; i < 1200 && !fs::exists(record_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        std::ifstream in(record_);
        // With exceptions off, a missing or malformed file gives a discarded value instead of a
        // parse error.
        return Json::parse(in, nullptr, false);
    }

    const std::string kDesktopId = "desktop-run-token";
    // Members are built in the order of declaration, and that order matters: record_ needs home_,
    // and browser_ needs record_.
    test::TempHome home_;
    const fs::path record_ = fs::path(home_.path()) / "browser.json";
    test::ScopedEnv browser_{"BROWSER", "/usr/bin/python3 " TARVEX_TEST_SUPPORT_DIR
                                        "/signin_browser.py --record " +
                                            record_.string()};
    test::CloudStandinProcess cloud_;
    // Declared before server_, which is built on a reference to *routes_ and is therefore
    // destroyed first.
    std::unique_ptr<HttpRoutes> routes_;
    std::unique_ptr<HttpServer> server_;
    std::thread runner_;
    std::string origin_;
    std::shared_ptr<ApiDesktop> desktop_;
    std::string saved_host_;
};

TEST_F(DesktopSignIn, BrowserCallbackPollAndSessionLoad) {
    cloud_.set_session("tok-desktop", Json{{"team0", "t1"}, {"servers", Json::array()}});
    cloud_.control("POST", "signin_as", Json{{"token", "tok-desktop"}});

    // Returns as soon as the browser is started, with the client id and no token. The token
    // arrives later through the callback.
    EXPECT_EQ(desktop_->callApi("signInWithEmail", Json{{"tbh", origin_}}), (Json{{"clientId", kDesktopId}}));
    const Json getready = cloud_.requests("/signin/getready");
    ASSERT_EQ(getready.size(), 1u);
    // The desktop adds the host name to its agent, and the signature covers the extended text.
    EXPECT_EQ(getready[0]["json"]["ua"], kDesktopAgent + " " + local_host_name());
    EXPECT_TRUE(getready[0]["reply"]["body"].contains("state")) << "the service accepted the signature";

    // Blocks until the browser has recorded the callback's answer, so the polling below starts
    // after that page was served.
    const Json seen = browser_record();
    EXPECT_EQ(seen["status"], 200) << seen.dump();
    EXPECT_NE(seen["body"].get<std::string>().find("Success. You can close this window now."),
              std::string::npos);
    EXPECT_EQ(seen["cookies"], Json::array()) << "the desktop keeps its token itself";

    Json polled;
    // Up to 400 x 25 ms = 10 seconds. An error text ends the loop as well, so a failed sign-in
    // shows in the comparison below at once.
    for (int i = 0; i < 400; ++i) {
        polled = desktop_->callApi("querySigninResult");
        if (!polled["token"].get<std::string>().empty() || !polled["errinfo"].get<std::string>().empty())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(polled, (Json{{"token", "tok-desktop"}, {"clientId", kDesktopId}, {"errinfo", ""}}));
    // No token is passed: the object uses the one it kept from the sign-in. The "t1" expected
    // below was set for that token at the start of the test.
    const Json session = desktop_->callApi("reloadUserSession", Json::object());
    EXPECT_EQ(session.value("team0", ""), "t1") << session.dump();
    EXPECT_EQ(session.value("clientId", ""), kDesktopId);
}

// The callback's failure and the page's poll race: the text is delivered to
// exactly one poll, and shown on the page as text.
TEST_F(DesktopSignIn, FailureIsDeliveredOnceWhileThePollRaces) {
    cloud_.control("POST", "signin_as", Json{{"token", "tok-unused"}});
    cloud_.refuse("/signin/finish", "Code <expired> & gone");
    std::atomic<bool> stop{false};
    std::vector<std::string> delivered;
    // Polls without a pause to make an overlap with the callback likely. Only this thread touches
    // `delivered` until the join, so the vector needs no lock.
    std::thread poller([&] {
        while (!stop) {
            const Json polled = desktop_->callApi("querySigninResult");
            if (!polled["errinfo"].get<std::string>().empty())
                delivered.push_back(polled["errinfo"].get<std::string>());
        }
    });
    EXPECT_EQ(desktop_->callApi("signInWithEmail", Json{{"tbh", origin_}}), (Json{{"clientId", kDesktopId}}));
    const Json seen = browser_record();
    // Set only after the browser has its page, when the failure has already been handled.
    stop = true;
    poller.join();
    // The poller may see the flag and leave before it has picked up the text. This last poll
    // collects it in that case, so the count is one whichever side wins.
    const Json last = desktop_->callApi("querySigninResult");
    if (!last["errinfo"].get<std::string>().empty())
        delivered.push_back(last["errinfo"].get<std::string>());

    const std::string message = "Code <expired> & gone Please reopen the App and sign in if needed.";
    // Comparing the whole list catches both a lost and a doubled delivery.
    EXPECT_EQ(delivered, std::vector<std::string>{message});
    EXPECT_EQ(desktop_->callApi("querySigninResult")["errinfo"], "");
    EXPECT_EQ(desktop_->userToken(), "");
    const std::string body = seen["body"].get<std::string>();
    // The page carries the text escaped, while the poll above returned it raw.
    EXPECT_NE(
        body.find("<h3>Code &lt;expired&gt; &amp; gone Please reopen the App and sign in if needed.</h3>"),
        std::string::npos)
        << body;
}

}  // namespace
}  // namespace tarvex
