// The account service as its callers meet it: the built tarvex-cloud over
// real HTTP, on an SQLite file, with a real SMTP server on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "cloud/cloud_crypto.h"
#include "support/cloud_process.h"
#include "support/http_call.h"
#include "support/peer_process.h"
#include "support/postgres_server.h"
#include "support/temp_dir.h"
#include "tools/cloud_client.h"
#include "tools/json_text.h"

namespace tarvex {
namespace {

using Json = nlohmann::ordered_json;
using test::http_call;

const std::string kDesktop = "http://127.0.0.1:19790";
const std::string kDesktopKey = "k1Desktop0key0for0tests0only0aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

Json body_json(const test::HttpResult& r) {
    return parse_json_or_discarded(r.body);
}

std::string query_value(const std::string& url, const std::string& key) {
    const std::size_t q = url.find('?');
    return q == std::string::npos ? "" : form_decode(url.substr(q + 1))[key];
}

// The service on each store (an SQLite file, a PostgreSQL server started
// once for the run), mailing through a real SMTP server on loopback.
class CloudService : public ::testing::TestWithParam<std::string> {
  protected:
    // GoogleTest calls this after each instantiation of the suite. In the SQLite one no server was
    // started and the reset does nothing; in the PostgreSQL one it stops the shared server.
    static void TearDownTestSuite() { postgres_.reset(); }

    // A skip in SetUp also keeps the test body from running, so the bodies can rely on smtp_ and
    // cloud_ being set. The mail server comes first because its address is an argument of the
    // service.
    void SetUp() override {
        if (!test::SmtpSink::available())
            GTEST_SKIP() << "python3-aiosmtpd is not installed; run scripts/install-test-deps";
        if (GetParam() == "postgres" && test::PostgresServer::bin_dir().empty())
            GTEST_SKIP() << "PostgreSQL 15 is not installed; run scripts/install-test-deps";
        smtp_ = std::make_unique<test::SmtpSink>();
        start({"--allow-signup", "--smtp", smtp_->url()});
    }

    // A new service on a new database.
    void start(const std::vector<std::string>& args) {
        // An empty name stays for SQLite, where the service keeps its file in its own data folder.
        std::string database;
        if (GetParam() == "postgres") {
            // The server is started by the first test that needs it and then kept, since the
            // separation between tests comes from create_database below and not from a new server.
            if (!postgres_)
                postgres_ = std::make_unique<test::PostgresServer>();
            database = postgres_->create_database();
        }
        // The old service is stopped before the new one is built. Without this line make_unique
        // would start the second process while the first still ran, as a test that calls start()
        // again would find.
        cloud_.reset();
        cloud_ = std::make_unique<test::CloudProcess>(database, args, Json{{kDesktop, kDesktopKey}}.dump());
        // sign_in reads this to know whether a sign-up must be confirmed with a mailed code, so it
        // is derived from the same arguments the service gets.
        mailing_ = std::find(args.begin(), args.end(), "--smtp") != args.end();
    }

    // Calls an endpoint under /txapi and returns its JSON. Parameters travel as a JSON body for
    // POST and in the query string for other methods, DELETE included. Status 200 is expected even
    // for refusals, because these endpoints report them in `errinfo`; tests of other statuses use
    // http_call directly. An empty token sends no Authorization header.
    Json api(const std::string& method, const std::string& path, const Json& params,
             const std::string& token) {
        std::vector<std::string> headers = {"Content-Type: application/json"};
        if (!token.empty())
            headers.push_back("Authorization: Bearer " + token);
        const bool post = method == "POST";
        const test::HttpResult r =
            http_call(method, cloud_->url() + "/txapi" + path + (post ? "" : "?" + form_encode(params)),
                      post ? params.dump() : "", headers);
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return body_json(r);
    }

    // Signs the four fields in their sorted compact form and adds `sig` afterwards, since the
    // signature cannot cover itself. The non-ASCII letter in `ua` makes both sides agree on
    // escaping too. The caller chooses the key, so a test can sign with a wrong one.
    Json getready(const std::string& cid, const std::string& tbh, const std::string& key) {
        Json record = {
            {"cid", cid}, {"ua", "Test TarvexDesktop/3.9.23 hôst"}, {"tbh", tbh}, {"nonce", "n0nce123"}};
        record["sig"] = hmac_sha256_hex(key, to_sorted_compact_json(record));
        return api("POST", "/signin/getready", record, "");
    }

    // The browser's part: the sign-in page, then the redirect to the backend.
    test::HttpResult submit_page(const std::string& state, const std::string& email,
                                 const std::string& password, const std::string& mode,
                                 const std::string& from = "") {
        return submit_form(Json{{"state", state}, {"email", email}, {"password", password}, {"mode", mode}},
                           from);
    }
    test::HttpResult submit_form(const Json& form, const std::string& from = "") {
        return http_call("POST", cloud_->url() + "/email-oauth", form_encode(form),
                         {"Content-Type: application/x-www-form-urlencoded"}, from);
    }

    // Goes through the whole sign-in as desktop and browser together and returns the session
    // token, or an empty string if finish gave none. Mode `signup` creates the account first. Its
    // checks are EXPECTs because ASSERT cannot be used in a function that returns a value, so a
    // failed step is reported and the later ones still run.
    std::string sign_in(const std::string& email, const std::string& password,
                        const std::string& mode = "signin") {
        // The same client id must be given to getready and to finish, as the code is bound to it.
        // It is built from the address as typed, capitals included.
        const std::string cid = "client-" + email;
        const Json ready = getready(cid, kDesktop, kDesktopKey);
        const std::string state = ready.value("state", "");
        EXPECT_FALSE(state.empty()) << ready.dump();
        EXPECT_EQ(http_call("GET", cloud_->url() + "/email-oauth?state=" + state).status, 200);
        test::HttpResult page = submit_page(state, email, password, mode);
        // With mail, a sign-up answers 200 with a page that asks for the code, and the redirect
        // follows the confirmation. Without mail the sign-up redirects at once, so there is no
        // code to wait for.
        if (mode == "signup" && mailing_ && page.status == 200) {
            // The address is proven by the code mailed to it.
            page = submit_form({{"state", state}, {"code", smtp_->code_for(email)}, {"mode", "confirm"}});
        }
        EXPECT_EQ(page.status, 303) << page.body;
        // rfind with position 0 can match at the very start only, which makes this a test for a
        // prefix: the code must go to the backend that signed the request.
        EXPECT_EQ(page.location.rfind(kDesktop + "/callback/oauth?", 0), 0u) << page.location;
        EXPECT_EQ(query_value(page.location, "state"), state);
        EXPECT_EQ(query_value(page.location, "cid"), cid);
        const Json finish =
            api("POST", "/signin/finish",
                {{"code", query_value(page.location, "code")}, {"state", state}, {"cid", cid}}, "");
        EXPECT_EQ(finish.value("tbh", ""), kDesktop);
        return finish["data"].value("token", "");
    }

    // The account page's session cookie, through a one-time pass.
    std::string dashboard_cookie(const std::string& token) {
        const std::string otp = api("POST", "/user/landing", Json::object(), token).value("otp", "");
        const test::HttpResult landing = http_call("GET", cloud_->url() + "/txapi/user/landing?s=" + otp);
        EXPECT_EQ(landing.status, 303);
        EXPECT_EQ(http_call("GET", cloud_->url() + "/txapi/user/landing?s=" + otp).status, 400)
            << "one-time pass";
        // Keeps the `name=value` part of Set-Cookie and drops attributes such as Path, which do
        // not belong in a Cookie header. For `s=abc; Path=/` the result is `s=abc`.
        return landing.set_cookie.substr(0, landing.set_cookie.find(';'));
    }

    // Posts an account page form with its guard value, the first 32 hex digits of the SHA-256 of
    // "form guard " and the cookie's value. For the cookie `s=abc` the hashed text is `form guard
    // abc`. The service computes the same value, so a change of the formula there has to be
    // repeated here. The form is taken by value, which leaves the caller's copy without the guard.
    test::HttpResult dashboard_form(const std::string& cookie, Json form) {
        form["guard"] = sha256_hex("form guard " + cookie.substr(cookie.find('=') + 1)).substr(0, 32);
        return http_call("POST", cloud_->url() + "/mob/home", form_encode(form),
                         {"Content-Type: application/x-www-form-urlencoded", "Cookie: " + cookie});
    }

    // Static because GoogleTest builds a new fixture object for each test, while the server has to
    // outlive them.
    static inline std::unique_ptr<test::PostgresServer> postgres_;
    bool mailing_ = false;
    std::unique_ptr<test::SmtpSink> smtp_;
    // Declared after smtp_ and so destroyed before it: the service stops while its mail server is
    // still there.
    std::unique_ptr<test::CloudProcess> cloud_;
};

// The address is typed with capitals at sign-up and without them later, and both lead to one
// account. The sign-up also creates a team named after the part before the "@", in lower case.
TEST_P(CloudService, SignUpLoadsAPersonalTeamAndSignOutRevokesTheToken) {
    const std::string token = sign_in("Ann@Example.org", "correct horse", "signup");
    ASSERT_EQ(token.size(), 64u);
    const Json session = api("POST", "/user/test", Json::object(), token);
    // `team0` is the id of the team the session currently works on; `teams` maps the ids of the
    // account's teams to their details.
    const std::string tid = session.value("team0", "");
    ASSERT_FALSE(tid.empty()) << session.dump();
    EXPECT_EQ(session["teams"][tid]["tname"], "ann");
    EXPECT_EQ(session["accesses"],
              (Json{{"writable", true}, {"terminal", true}, {"sftp", true}, {"docker", true}}));
    for (const char* kind : {"servers", "tasks", "pipelines", "folders", "excludes", "sites"})
        EXPECT_EQ(session[kind], Json::array()) << kind;
    EXPECT_EQ(api("POST", "/user/team", {{"tid", tid}}, token)["team0"], tid);
    EXPECT_EQ(api("POST", "/user/team", {{"tid", "nope"}}, token)["errinfo"], "No such team: nope");

    // A second sign-in (not sign-up) with the same address works.
    const std::string second = sign_in("ann@example.org", "correct horse");
    EXPECT_NE(second, token);
    // Signing out ends this one token. The second session of the same account continues, as the
    // last call with `second` shows.
    EXPECT_EQ(api("POST", "/signout", Json::object(), token), Json::object());
    EXPECT_EQ(api("POST", "/user/test", Json::object(), token)["errinfo"], "Invalid token");
    EXPECT_EQ(api("POST", "/user/test", Json::object(), second)["team0"], tid);
    // The database file is private.
    if (GetParam() == "sqlite") {
        // Masking with perms::all leaves the nine permission bits, which must be exactly 0600.
        // PostgreSQL has no such file in the data folder, hence the condition.
        EXPECT_EQ(std::filesystem::status(cloud_->data_dir() / "cloud.sqlite").permissions() &
                      std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
}

// Uses a service of its own because the idle limit is a start argument. The first session() call
// shows that the token worked, and the sleep of 4 s is twice the limit of 2 s, which leaves room
// for whole-second rounding.
TEST(CloudTokens, ATokenUnusedForTheIdleTimeExpires) {
    test::CloudProcess cloud("", {"--allow-signup", "--token-idle-seconds", "2"},
                             Json{{kDesktop, kDesktopKey}}.dump());
    const std::string token = cloud.sign_up(kDesktop, kDesktopKey, "ida@example.org", "ida password");
    auto session = [&] {
        return parse_json_or_discarded(
            http_call("POST", cloud.url() + "/txapi/user/test", "{}", {"Authorization: Bearer " + token})
                .body);
    };
    EXPECT_TRUE(session().contains("team0"));
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_EQ(session()["errinfo"], "Invalid token");
}

// Follows one state through its life: failed passwords leave it usable, the successful sign-in
// uses it up, and the code it produced is then spent by a finish call with a wrong client id.
TEST_P(CloudService, SignInRefusesForgedSignaturesUnknownHostsAndReusedStatesOrCodes) {
    sign_in("bob@example.org", "bob's password", "signup");
    EXPECT_EQ(getready("c", kDesktop, "a-wrong-key")["errinfo"], "Invalid signature");
    EXPECT_EQ(getready("c", "http://elsewhere:1", kDesktopKey)["errinfo"],
              "Unknown backend host: http://elsewhere:1");
    // The record has neither `ua` nor a signature; the missing field is what gets reported.
    EXPECT_EQ(api("POST", "/signin/getready", {{"cid", "c"}}, "")["errinfo"], "Missing ua");

    const std::string state = getready("c", kDesktop, kDesktopKey)["state"];
    const test::HttpResult wrong = submit_page(state, "bob@example.org", "not it", "signin");
    EXPECT_EQ(wrong.status, 400);
    EXPECT_NE(wrong.body.find("Wrong e-mail address or password."), std::string::npos);
    // A value typed into the form comes back escaped.
    const test::HttpResult odd = submit_page(state, "<b>@x", "not it", "signin");
    EXPECT_EQ(odd.body.find("<b>@x"), std::string::npos);
    EXPECT_NE(odd.body.find("&lt;b&gt;@x"), std::string::npos);

    // The state has been through two failed tries by now and is still accepted, so a mistyped
    // password does not force the user to start again.
    const test::HttpResult right = submit_page(state, "bob@example.org", "bob's password", "signin");
    ASSERT_EQ(right.status, 303);
    EXPECT_EQ(submit_page(state, "bob@example.org", "bob's password", "signin").status, 400)
        << "state reused";
    // The used state no longer opens the sign-in page either, not just the form.
    EXPECT_EQ(http_call("GET", cloud_->url() + "/email-oauth?state=" + state).status, 400);
    const std::string code = query_value(right.location, "code");
    EXPECT_EQ(
        api("POST", "/signin/finish", {{"code", code}, {"state", state}, {"cid", "other"}}, "")["errinfo"],
        "Invalid code");
    EXPECT_EQ(api("POST", "/signin/finish", {{"code", code}, {"state", state}, {"cid", "c"}}, "")["errinfo"],
              "Invalid code")
        << "a code is spent by its first try, right or wrong";
    // A token of the right length that was never issued gets the same answer as a revoked one.
    EXPECT_EQ(api("POST", "/user/test", Json::object(), std::string(64, 'a'))["errinfo"], "Invalid token");
}

// Ten wrong guesses are each answered as wrong. The eleventh try has the right password and is
// refused all the same, so the count is consulted whatever the password is.
TEST_P(CloudService, RepeatedFailedSignInsAreRefusedForAWhile) {
    sign_in("eve@example.org", "eve password", "signup");
    const std::string state = getready("c", kDesktop, kDesktopKey)["state"];
    for (int i = 0; i < 10; ++i)
        EXPECT_NE(submit_page(state, "eve@example.org", "guess " + std::to_string(i), "signin")
                      .body.find("Wrong e-mail address or password."),
                  std::string::npos);
    const test::HttpResult blocked = submit_page(state, "eve@example.org", "eve password", "signin");
    EXPECT_EQ(blocked.status, 400);
    EXPECT_NE(blocked.body.find("Too many failed sign-ins."), std::string::npos);
}

// Checks how lists sent by the app are merged into the team's stored data, and that a new session
// reads the merged result back.
TEST_P(CloudService, TeamDataMergesByKeyAndDeletes) {
    const std::string token = sign_in("cy@example.org", "cy password", "signup");
    api("POST", "/user/servers", {{"servers", {{{"key", "web"}, {"address", "10.0.0.1"}}}}}, token);
    const Json servers = api(
        "POST", "/user/servers",
        {{"servers", {{{"key", "db"}, {"address", "10.0.0.2"}}, {{"key", "web"}, {"port", 2222}}}}}, token);
    // An item with a known key is replaced as a whole but keeps its place: `web` loses its
    // address, gains the port and stays first. The unknown key `db` is appended, although it came
    // first in the request.
    EXPECT_EQ(
        servers,
        (Json{{"servers", {{{"key", "web"}, {"port", 2222}}, {{"key", "db"}, {"address", "10.0.0.2"}}}}}));
    EXPECT_EQ(api("DELETE", "/user/servers", {{"key", "web"}}, token),
              (Json{{"servers", {{{"key", "db"}, {"address", "10.0.0.2"}}}}}));
    api("POST", "/user/pipelines", {{"pipelines", {{{"name", "p"}, {"steps", Json::array()}}}}}, token);
    const Json tasks = api("POST", "/user/tasks", {{"tasks", {{{"name", "t"}, {"cmds", {"ls"}}}}}}, token);
    // The reply to a change of tasks also carries the team's pipelines, including the one stored
    // just before.
    EXPECT_EQ(tasks["pipelines"][0]["name"], "p");
    EXPECT_EQ(api("POST", "/user/excludes", {{"excludes", {".git node_modules"}}}, token)["excludes"],
              Json({".git node_modules"}));
    // Items are matched by `key`, so one without it cannot be merged and the request is refused.
    EXPECT_EQ(api("POST", "/user/servers", {{"servers", {{{"address", "x"}}}}}, token)["errinfo"],
              "Invalid servers: every item needs a \"key\"");
    EXPECT_EQ(
        api("POST", "/user/local/items", {{"label", "set"}, {"target", "db"}, {"folder", "/srv"}}, token),
        (Json{{"local_projects", {{{"label", "set"}, {"folders", {{"db", {"/srv"}}}}}}}}));
    // Read through a new call, so these checks see what was stored and not what an earlier reply
    // repeated. One server is left, because `web` was deleted above.
    const Json session = api("POST", "/user/test", Json::object(), token);
    EXPECT_EQ(session["servers"].size(), 1u);
    EXPECT_EQ(session["tasks"][0]["cmds"], Json({"ls"}));
    EXPECT_EQ(session["local_projects"][0]["label"], "set");
}

// The owner invites a member, who starts without write access, and then grants that one right. The
// member's requests are tried before and after, with the same token.
TEST_P(CloudService, RightsSetByTheOwnerAreEnforced) {
    const std::string owner = sign_in("olga@example.org", "olga password", "signup");
    const std::string tid = api("POST", "/user/test", Json::object(), owner)["team0"];
    const std::string cookie = dashboard_cookie(owner);
    EXPECT_EQ(
        dashboard_form(cookie, {{"action", "invite"}, {"tid", tid}, {"email", "max@example.org"}}).status,
        303);
    // Sends a valid cookie but no guard, which dashboard_form would have added, so the 403 is for
    // the missing guard and not for a missing session.
    EXPECT_EQ(http_call("POST", cloud_->url() + "/mob/home", "action=invite&tid=" + tid + "&email=e@x.org",
                        {"Cookie: " + cookie})
                  .status,
              403)
        << "a form without the guard value";

    const std::string member = sign_in("max@example.org", "max password", "signup");
    // Rights depend on the team the session is on. The member has to switch to the owner's team
    // first, since a new account starts on its own.
    const Json joined = api("POST", "/user/team", {{"tid", tid}}, member);
    EXPECT_EQ(joined["accesses"]["writable"], false) << joined.dump();
    EXPECT_EQ(api("POST", "/user/servers", {{"servers", {{{"key", "s"}}}}}, member)["errinfo"],
              "Writable access denied");
    EXPECT_EQ(api("DELETE", "/user/servers", {{"key", "s"}}, member)["errinfo"], "Writable access denied");
    EXPECT_EQ(api("POST", "/user/webhosts", {{"tbh", "http://127.0.0.1:1"}}, member)["errinfo"],
              "Writable access denied");

    // Reads the member's id from the account page, since no reply used here gives it. The marker
    // `name="uid" value="` is 18 characters long, so the id starts at `at + 18` and runs to the
    // next quote. The search goes from the end of the page and so takes the last such field, which
    // here is the invited member's.
    const std::string member_uid = [&] {
        const test::HttpResult page =
            http_call("GET", cloud_->url() + "/mob/home", "", {"Cookie: " + cookie});
        const std::size_t at = page.body.rfind("name=\"uid\" value=\"");
        return page.body.substr(at + 18, page.body.find('"', at + 18) - at - 18);
    }();
    // A browser sends a ticked checkbox as `on` and leaves an unticked one out. Sending `writable`
    // alone therefore grants that right and leaves the other three false, as the final check
    // expects.
    dashboard_form(cookie, {{"action", "rights"}, {"tid", tid}, {"uid", member_uid}, {"writable", "on"}});
    EXPECT_EQ(api("POST", "/user/servers", {{"servers", {{{"key", "s"}}}}}, member)["servers"].size(), 1u);
    // The owner finds the member's server in their own session, so the write reached the shared
    // team.
    EXPECT_EQ(api("POST", "/user/test", Json::object(), owner)["servers"][0]["key"], "s");
    EXPECT_EQ(api("POST", "/user/team", {{"tid", tid}}, member)["accesses"],
              (Json{{"writable", true}, {"terminal", false}, {"sftp", false}, {"docker", false}}));
}

// Takes one team through its life on the account page: creation, invitations, a withdrawn
// invitation, removal and a member leaving. Both tokens stay the same throughout, so the checks
// show how existing sessions follow the changes.
TEST_P(CloudService, TeamsAreCreatedJoinedAndLeftThroughTheAccountPage) {
    const std::string owner = sign_in("tia@example.org", "tia password", "signup");
    const std::string member = sign_in("max@example.org", "max password", "signup");
    // Remembered before the invitation, to be compared after the removal.
    const std::string own_team = api("POST", "/user/test", Json::object(), member)["team0"];
    const std::string cookie = dashboard_cookie(owner);
    auto page = [&](const std::string& c) {
        return http_call("GET", cloud_->url() + "/mob/home", "", {"Cookie: " + c}).body;
    };

    // The name has spaces around it and characters with a meaning in HTML. It must be stored
    // trimmed, and appear on the page escaped.
    EXPECT_EQ(dashboard_form(cookie, {{"action", "newteam"}, {"tname", "  Ops <&> \"x\"  "}}).status, 303);
    const std::string html = page(cookie);
    EXPECT_NE(html.find("Team Ops &lt;&amp;&gt; &quot;x&quot;"), std::string::npos);
    EXPECT_EQ(html.find("<&>"), std::string::npos);
    std::string tid;
    const Json teams = api("POST", "/user/test", Json::object(), owner)["teams"];
    // The form answers with a redirect and no id, so the new team is looked up by name in the
    // session. The name there is the plain text, since escaping belongs to the HTML page alone.
    for (auto& [id, team] : teams.items())
        if (team["tname"] == "Ops <&> \"x\"")
            tid = id;
    ASSERT_FALSE(tid.empty());
    // A name that is empty once trimmed, one of 101 characters and an unknown action are each
    // answered with 400. The forms carry a valid guard, so the refusal is about their content.
    for (const Json& bad : {Json{{"action", "newteam"}, {"tname", " "}},
                            Json{{"action", "newteam"}, {"tname", std::string(101, 'n')}},
                            Json{{"action", "bogus"}, {"tid", tid}}})
        EXPECT_EQ(dashboard_form(cookie, bad).status, 400) << bad.dump();

    // An invitation to a known address adds the member at once; one to an
    // unknown address waits for the sign-up, unless it is cancelled.
    dashboard_form(cookie, {{"action", "invite"}, {"tid", tid}, {"email", "MAX@example.org"}});
    dashboard_form(cookie, {{"action", "invite"}, {"tid", tid}, {"email", "nia@example.org"}});
    dashboard_form(cookie, {{"action", "uninvite"}, {"tid", tid}, {"email", "nia@example.org"}});
    const std::string nia = sign_in("nia@example.org", "nia password", "signup");
    EXPECT_EQ(api("POST", "/user/team", {{"tid", tid}}, nia)["errinfo"], "No such team: " + tid);
    EXPECT_EQ(api("POST", "/user/team", {{"tid", tid}}, member)["team0"], tid);

    // Only the owner manages members, and the owner stays.
    const std::string member_cookie = dashboard_cookie(member);
    EXPECT_EQ(dashboard_form(member_cookie, {{"action", "invite"}, {"tid", tid}, {"email", "z@example.org"}})
                  .status,
              403);
    // The page is fetched again because `html` was taken before the member was invited and has no
    // field for them.
    const std::string html2 = page(cookie);
    const std::size_t at = html2.rfind("name=\"uid\" value=\"");
    const std::string member_uid = html2.substr(at + 18, html2.find('"', at + 18) - at - 18);
    // The owner's own request to leave is refused, so the team keeps its owner.
    EXPECT_EQ(dashboard_form(cookie, {{"action", "leave"}, {"tid", tid}}).status, 400);

    // A removed member loses the team, and a session that was on it falls
    // back to the member's own team.
    EXPECT_EQ(dashboard_form(cookie, {{"action", "remove"}, {"tid", tid}, {"uid", member_uid}}).status, 303);
    const Json after = api("POST", "/user/test", Json::object(), member);
    EXPECT_EQ(after["team0"], own_team);
    EXPECT_FALSE(after["teams"].contains(tid));
    // The member's token is still valid and now writes to their own team; the next check looks at
    // the team they lost to see that nothing arrived there.
    EXPECT_EQ(api("POST", "/user/servers", {{"servers", {{{"key", "s"}}}}}, member)["servers"].size(), 1u);
    EXPECT_EQ(api("POST", "/user/team", {{"tid", tid}}, owner)["servers"], Json::array())
        << "the write went to the member's own team";

    // A member may leave on their own.
    dashboard_form(cookie, {{"action", "invite"}, {"tid", tid}, {"email", "max@example.org"}});
    EXPECT_EQ(api("POST", "/user/team", {{"tid", tid}}, member)["team0"], tid);
    EXPECT_EQ(dashboard_form(member_cookie, {{"action", "leave"}, {"tid", tid}}).status, 303);
    EXPECT_EQ(api("POST", "/user/team", {{"tid", tid}}, member)["errinfo"], "No such team: " + tid);
}

// Sends requests that fail before any account is involved and checks the status of each: 400 for
// bad bodies, 413 for size, 404 for unknown paths, 405 for a wrong method and 401 for a page
// without a session.
TEST_P(CloudService, BadRequestsGetAClearRefusal) {
    const std::string url = cloud_->url() + "/txapi/user/test";
    const test::HttpResult malformed =
        http_call("POST", url, "{not json", {"Content-Type: application/json"});
    EXPECT_EQ(malformed.status, 400);
    EXPECT_EQ(body_json(malformed)["errinfo"], "The request body is not valid JSON");
    // This body is valid JSON but not an object, so parsing alone is not enough to accept it.
    EXPECT_EQ(http_call("POST", url, "[1]").status, 400);
    // 2 MiB of spaces is not valid JSON either; the 413 shows that the size is judged before the
    // content.
    EXPECT_EQ(http_call("POST", url, std::string(2 * 1024 * 1024, ' ')).status, 413);
    const test::HttpResult unknown = http_call("POST", cloud_->url() + "/txapi/user/nothing", "{}");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(body_json(unknown)["errinfo"], "Unknown endpoint /user/nothing");
    EXPECT_EQ(http_call("GET", cloud_->url() + "/txapi/signin/finish").status, 405);
    EXPECT_EQ(http_call("GET", cloud_->url() + "/mob/home").status, 401);
    // No provider settings were given to this service, so the callback paths answer with an
    // explanation instead of the JSON error of an unknown endpoint.
    for (const char* page : {"/txapi/callback/github", "/txapi/callback/google", "/signin-apple"}) {
        const test::HttpResult off = http_call("GET", cloud_->url() + page + "?state=s&code=c");
        EXPECT_EQ(off.status, 404) << page;
        EXPECT_NE(off.body.find("is not available on this service."), std::string::npos) << page;
    }
    // The service still answers.
    EXPECT_EQ(body_json(http_call("POST", url, "{}"))["errinfo"], "Invalid token");
}

// Takes a web host through registration, verification, signing, schedules and removal. The peer
// process answers the service's callback with the key given on its command line, so verification
// succeeds when the registered secret equals that key.
TEST_P(CloudService, WebHostsAreVerifiedThroughTheirSignedCallback) {
    const std::string key(60, 'W');
    // PeerProcess takes the command with a `{port}` placeholder, and peer.port() tells which port
    // the peer got.
    test::PeerProcess peer({"/usr/bin/python3",
                            std::string(TARVEX_TEST_SUPPORT_DIR) + "/webhost_callback_peer.py", "{port}",
                            key});
    const std::string tbh = "http://127.0.0.1:" + std::to_string(peer.port());
    const std::string owner = sign_in("wes@example.org", "wes password", "signup");

    EXPECT_EQ(api("POST", "/user/webhosts", {{"tbh", "file:///etc"}}, owner)["errinfo"],
              "Invalid tbh: an origin such as https://host:port is expected");
    Json sites = api("POST", "/user/webhosts",
                     {{"tbh", tbh}, {"secret", "wrong"}, {"target", "srv"}, {"port", 8080}}, owner)["sites"];
    ASSERT_EQ(sites.size(), 1u);
    // The secret is sent as `secret` and comes back as `secret_key`; the old name must not appear
    // in the stored record.
    EXPECT_EQ(sites[0]["secret_key"], "wrong");
    EXPECT_EQ(sites[0].count("secret"), 0u);
    // The service calls the web host, which holds the real key and not `wrong`, so the
    // confirmation fails. The reply carries the error together with the sites, still unverified.
    const Json refused = api("POST", "/user/webhost/verify", {{"tbh", tbh}}, owner);
    EXPECT_EQ(refused["errinfo"], "The web host " + tbh + " did not confirm its key");
    EXPECT_EQ(refused["sites"][0]["verified"], false);

    // Registering the same origin again updates the entry instead of adding a second one: sites[0]
    // is the entry that becomes verified below.
    api("POST", "/user/webhosts", {{"tbh", tbh}, {"secret", key}}, owner);
    const Json verified = api("POST", "/user/webhost/verify", {{"tbh", tbh}}, owner);
    EXPECT_FALSE(verified.contains("errinfo")) << verified.dump();
    EXPECT_EQ(api("POST", "/user/test", Json::object(), owner)["sites"][0]["verified"], true);

    // The web host's key also signs sign-ins that end on the web host.
    EXPECT_TRUE(getready("browser", tbh, key).contains("state"));
    EXPECT_EQ(getready("browser", tbh, "wrong")["errinfo"], "Invalid signature");

    sites = api("POST", "/user/webhost/schedule",
                {{"tbh", tbh}, {"schedule", {{"title", "nightly"}, {"cron", "0 3 * * *"}}}}, owner)["sites"];
    EXPECT_EQ(sites[0]["schedules"], Json({{{"title", "nightly"}, {"cron", "0 3 * * *"}}}));
    sites = api("DELETE", "/user/webhost/schedule", {{"tbh", tbh}, {"title", "nightly"}}, owner)["sites"];
    // Schedules are found by their title, and deleting the last one leaves an empty list rather
    // than no field.
    EXPECT_EQ(sites[0]["schedules"], Json::array());

    // Another team neither sees the web host nor may take it over.
    const std::string other = sign_in("xia@example.org", "xia password", "signup");
    EXPECT_EQ(api("POST", "/user/test", Json::object(), other)["sites"], Json::array());
    EXPECT_EQ(api("POST", "/user/webhosts", {{"tbh", tbh}, {"secret", "mine"}}, other)["errinfo"],
              "This web host belongs to another team");
    // The other team is told that the web host is unknown, as for an origin nobody registered.
    EXPECT_EQ(api("POST", "/user/webhost/verify", {{"tbh", tbh}}, other)["errinfo"],
              "Unknown web host: " + tbh);

    sites = api("DELETE", "/user/webhost/verify", {{"tbh", tbh}, {"target", "srv"}}, owner)["sites"];
    // DELETE on verify undoes the link but keeps the entry: the target is emptied and the
    // verification withdrawn. Deleting the web host itself comes next.
    EXPECT_EQ(sites[0]["target"], "");
    EXPECT_EQ(sites[0]["verified"], false);
    EXPECT_EQ(api("DELETE", "/user/webhosts", {{"tbh", tbh}}, owner)["sites"], Json::array());
    // The signing key went with the entry, so the origin is unknown again even for a correctly
    // signed request.
    EXPECT_EQ(getready("browser", tbh, key)["errinfo"], "Unknown backend host: " + tbh);
}

// A field of /proc/<pid>/status in bytes ("VmRSS", "VmHWM").
std::size_t status_bytes(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    // A line reads like `VmRSS:    1234 kB`. stoull skips the blanks and stops at the unit, and
    // the kernel's kB are 1024 bytes, so this gives 1263616. The colon in the comparison keeps a
    // longer field name from matching.
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0)
            return std::stoull(line.substr(field.size() + 1)) * 1024;
    throw std::runtime_error("no " + field + " for " + std::to_string(pid));
}

// The peer is set up to send 600 MiB as its answer to the callback, while the service may grow by
// less than 256 MiB. A service that kept the whole answer in memory would exceed that.
TEST_P(CloudService, AWebHostThatFloodsItsVerificationCostsLittleMemory) {
    test::PeerProcess flood = test::hostile_http_peer("flood", std::to_string(600u << 20));
    const std::string tbh = "http://127.0.0.1:" + std::to_string(flood.port());
    const std::string owner = sign_in("flo@example.org", "flo password", "signup");
    api("POST", "/user/webhosts", {{"tbh", tbh}, {"secret", "flood key"}}, owner);

    // The peak from here on (writing 5 resets the high-water mark).
    std::ofstream("/proc/" + std::to_string(cloud_->pid()) + "/clear_refs") << "5";
    // Taken after the peak was reset and before the request, so the difference covers the
    // verification and not the sign-up's password hashing.
    const std::size_t before = status_bytes(cloud_->pid(), "VmRSS");
    EXPECT_EQ(api("POST", "/user/webhost/verify", {{"tbh", tbh}}, owner)["errinfo"],
              "The web host " + tbh + " did not confirm its key");
    const std::size_t peak = status_bytes(cloud_->pid(), "VmHWM");
    // The sizes are unsigned. Taking the smaller of the two makes the growth 0 if the peak is
    // below the earlier reading, where a plain subtraction would wrap to a huge number.
    EXPECT_LT(peak - std::min(peak, before), 256u << 20) << "peak " << peak << ", before " << before;
    EXPECT_EQ(api("POST", "/user/test", Json::object(), owner)["email"], "flo@example.org");
}

TEST(CloudServiceTargets, APublicServiceVerifiesOnlyWebHostsAtAllowedAddresses) {
    test::PeerProcess webhost = test::hostile_http_peer("json");
    const std::string tbh = "http://127.0.0.1:" + std::to_string(webhost.port());
    const std::string count_url = tbh + "/__requests";
    const struct {
        std::vector<std::string> args;
        bool verified;
    } cases[] = {
        {{"--public-url", "https://cloud.example.org"}, false},
        {{"--public-url", "https://cloud.example.org", "--allow-target", "10.0.0.0/8,127.0.0.0/8"}, true},
        {{}, true},  // a service on a private network reaches its web hosts
    };
    // The web host lives through the three cases, so its count keeps growing and the expected
    // value is carried along: 0 after the first case, 1 after the second, 2 after the third.
    // Asking for the count does not raise it.
    int requests = 0;
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("--allow-signup");
        test::CloudProcess cloud("", args, Json{{kDesktop, kDesktopKey}}.dump());
        const std::string token = cloud.sign_up(kDesktop, kDesktopKey, "tia@example.org", "tia password");
        const std::vector<std::string> headers = {"Content-Type: application/json",
                                                  "Authorization: Bearer " + token};
        http_call("POST", cloud.url() + "/txapi/user/webhosts", Json{{"tbh", tbh}, {"secret", "k"}}.dump(),
                  headers);
        const Json reply = body_json(http_call("POST", cloud.url() + "/txapi/user/webhost/verify",
                                               Json{{"tbh", tbh}}.dump(), headers));
        EXPECT_EQ(reply["sites"][0]["verified"], c.verified) << reply.dump();
        // A bool adds as 0 or 1, so a case that expects verification also expects one more
        // request.
        requests += c.verified;
        // A refused address is not even connected to.
        EXPECT_EQ(send_get_request(count_url)["requests"], requests);
    }
}

// The attack: an account registers an origin of its own, makes a sign-in
// link for it and sends it to someone, whose code would then go there.
TEST_P(CloudService, ASignInCodeNeverReachesAnUnverifiedHost) {
    sign_in("vic@example.org", "vic password", "signup");
    const std::string attacker = sign_in("mal@example.org", "mal password", "signup");
    const std::string key(60, 'M');
    test::PeerProcess host({"/usr/bin/python3",
                            std::string(TARVEX_TEST_SUPPORT_DIR) + "/webhost_callback_peer.py", "{port}",
                            key});
    const std::string tbh = "http://127.0.0.1:" + std::to_string(host.port());
    // Registration itself is accepted; it is the use of the origin for sign-ins that has to wait
    // for verification.
    ASSERT_FALSE(
        api("POST", "/user/webhosts", {{"tbh", tbh}, {"secret", key}}, attacker).contains("errinfo"));
    // The signature is correct for the registered key, so the refusal comes from the missing
    // verification alone.
    const Json refused = getready("victim", tbh, key);
    EXPECT_FALSE(refused.contains("state")) << refused.dump();
    EXPECT_EQ(
        refused["errinfo"],
        "The web host " + tbh + " is not verified yet; verify it from the app before signing in through it");

    // Verified, the page names the host before the password is typed; a new
    // key unproves it, and a sign-in begun before goes nowhere.
    ASSERT_FALSE(api("POST", "/user/webhost/verify", {{"tbh", tbh}}, attacker).contains("errinfo"));
    // This state is obtained while the host is verified and kept for the form below, which is sent
    // after the key has changed.
    const std::string state = getready("victim", tbh, key).value("state", "");
    ASSERT_FALSE(state.empty());
    EXPECT_NE(http_call("GET", cloud_->url() + "/email-oauth?state=" + state)
                  .body.find("You are signing in to <b>" + tbh + "</b>."),
              std::string::npos);
    // Storing another secret withdraws the verification, since the host has confirmed the old key
    // and not this one.
    api("POST", "/user/webhosts", {{"tbh", tbh}, {"secret", std::string(60, 'N')}}, attacker);
    // The password is right and the state was valid when issued. The 403 without a redirect shows
    // that the host is checked again when the form is sent, not just at getready.
    const test::HttpResult page = submit_page(state, "vic@example.org", "vic password", "signin");
    EXPECT_EQ(page.status, 403);
    EXPECT_TRUE(page.location.empty()) << page.location;
    EXPECT_NE(page.body.find("which this service has not verified"), std::string::npos) << page.body;
}

// The attack: many wrong passwords at once against one account, with one
// state, each of which used to be checked (and hashed) before any counted.
TEST_P(CloudService, ParallelGuessesAreCheckedAtMostTheLimitAndMemoryStaysBounded) {
    // The account is created first, one request at a time. The two rounds after it then put 150
    // requests each on the service, first failed sign-ins for one account and then sign-ups for
    // different addresses.
    sign_in("pam@example.org", "pam password", "signup");
    const std::string state = getready("c", kDesktop, kDesktopKey)["state"];
    constexpr int kGuesses = 150;
    // Starts `count` threads, waits for them and counts which known message each answer holds. The
    // vector has its full size beforehand and a thread writes to its own slot, so no lock is
    // needed. The index is captured by value because the loop changes it while threads are
    // starting.
    auto in_parallel = [](int count, const std::function<std::string(int)>& attempt) {
        std::vector<std::string> answers(count);
        std::vector<std::thread> threads;
        for (int i = 0; i < count; ++i)
            threads.emplace_back([&, i] {
                try {
                    answers[i] = attempt(i);
                } catch (const std::exception& e) {
                    // An exception that left the thread would end the whole test program. Its text
                    // is kept as the answer instead; it matches none of the messages, so the sums
                    // below fall short of kGuesses.
                    answers[i] = e.what();
                }
            });
        for (std::thread& t : threads)
            t.join();
        std::map<std::string, int> tally;
        for (const std::string& body : answers)
            for (const char* text : {"Wrong e-mail address or password.", "Too many failed sign-ins.",
                                     "The service is busy.", "We sent a message to"})
                if (body.find(text) != std::string::npos)
                    ++tally[text];
        return tally;
    };
    std::map<std::string, int> guesses = in_parallel(kGuesses, [&](int i) {
        return submit_page(state, "pam@example.org", "guess " + std::to_string(i), "signin").body;
    });
    // At most ten guesses may get as far as the password check, however the threads are scheduled,
    // and at least one must, or the test would have measured nothing. The split between the other
    // two answers depends on timing, so only the total of 150 is fixed. Messages that never
    // occurred count as 0, because operator[] on the map creates them.
    EXPECT_LE(guesses["Wrong e-mail address or password."], 10);
    EXPECT_GE(guesses["Wrong e-mail address or password."], 1);
    EXPECT_EQ(guesses["Wrong e-mail address or password."] + guesses["Too many failed sign-ins."] +
                  guesses["The service is busy."],
              kGuesses);

    // As many password hashes asked for at once (sign-ups hash the new
    // password): a few run, a few wait, the rest are asked to come back.
    std::map<std::string, int> signups = in_parallel(kGuesses, [&](int i) {
        // Addresses differ, so the limit on failures for one account plays no part here and the
        // service's own capacity decides.
        return submit_page(state, "new" + std::to_string(i) + "@example.org", "a new password", "signup")
            .body;
    });
    EXPECT_GE(signups["We sent a message to"], 1);
    EXPECT_EQ(signups["We sent a message to"] + signups["The service is busy."], kGuesses);

    std::ifstream status("/proc/" + std::to_string(cloud_->pid()) + "/status");
    long peak_kib = 0;
    // VmHWM is the highest resident size since the process started, in KiB, and covers both
    // rounds. The six characters cut off are `VmHWM:`.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            peak_kib = std::stol(line.substr(6));
    EXPECT_GT(peak_kib, 0);
    // 1024 * 1024 KiB is 1 GiB.
    EXPECT_LT(peak_kib, 1024L * 1024) << "peak resident KiB";
    // The account's owner, elsewhere, still signs in.
    EXPECT_EQ(submit_page(state, "pam@example.org", "pam password", "signin", "127.0.0.3").status, 303);
}

// The attack: a sign-up with the invited address, by someone who cannot
// read its mail, used to join the team at once.
TEST_P(CloudService, AnInvitationIsJoinedOnlyOnceTheAddressIsConfirmed) {
    // The owner invites an address that has no account yet. A sign-up that cannot give the mailed
    // code must get neither a session nor the team, and the later sign-up that gives it gets both.
    const std::string owner = sign_in("oona@example.org", "oona password", "signup");
    const std::string tid = api("POST", "/user/test", Json::object(), owner)["team0"];
    dashboard_form(dashboard_cookie(owner), {{"action", "invite"}, {"tid", tid}, {"email", "carol@c.test"}});

    const std::string state = getready("c", kDesktop, kDesktopKey)["state"];
    const test::HttpResult claimed = submit_page(state, "carol@c.test", "not carol's", "signup");
    // Status 200 is the page that asks for the code; a completed sign-in would be a 303 with a
    // location.
    EXPECT_EQ(claimed.status, 200);
    EXPECT_TRUE(claimed.location.empty()) << "no sign-in before the address is proven";
    EXPECT_NE(claimed.body.find("We sent a message to <b>carol@c.test</b>."), std::string::npos);
    // Five wrong codes, AAAA-AAA0 to AAAA-AAA4, are each answered as wrong. The sixth try below
    // gets a different answer, because the code itself has been given up by then.
    for (int i = 0; i < 5; ++i)
        EXPECT_NE(
            submit_form({{"state", state}, {"code", "AAAA-AAA" + std::to_string(i)}, {"mode", "confirm"}})
                .body.find("Wrong code."),
            std::string::npos);
    const test::HttpResult spent =
        submit_form({{"state", state}, {"code", "AAAA-AAAA"}, {"mode", "confirm"}});
    EXPECT_EQ(spent.status, 400);
    EXPECT_NE(spent.body.find("no longer valid"), std::string::npos) << "a code has a few tries";
    EXPECT_NE(smtp_->next_message_to("carol@c.test").find("code is"), std::string::npos);

    // Carol, who reads the mail, confirms and is in the team.
    const std::string carol = sign_in("carol@c.test", "carol password", "signup");
    // The unconfirmed sign-up before did not occupy the address: this one uses another password,
    // is confirmed and finds the invitation still waiting.
    EXPECT_EQ(api("POST", "/user/team", {{"tid", tid}}, carol)["team0"], tid);
}

TEST_P(CloudService, WithoutMailSignUpsJoinNoInvitedTeamAndTheServiceSaysSo) {
    // Replaces the service that SetUp started with one that has no mail server, on a new database.
    // This also sets mailing_ to false, so sign_in expects no code.
    start({"--allow-signup"});
    std::ifstream log(cloud_->data_dir() / "tarvex-cloud.log");
    // Reads the whole log at once. The parentheses around the first iterator keep the compiler
    // from taking the line for a function declaration.
    const std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(logged.find("e-mail addresses cannot be confirmed"), std::string::npos) << logged;
    EXPECT_NE(logged.find("Create invited accounts with add-user."), std::string::npos);

    const std::string owner = sign_in("otto@example.org", "otto password", "signup");
    const std::string tid = api("POST", "/user/test", Json::object(), owner)["team0"];
    const std::string cookie = dashboard_cookie(owner);
    dashboard_form(cookie, {{"action", "invite"}, {"tid", tid}, {"email", "dan@example.org"}});
    const std::string dan = sign_in("dan@example.org", "dan password", "signup");
    // The account exists and its session works, but the address was never confirmed, so the
    // invitation does not take effect.
    EXPECT_EQ(api("POST", "/user/team", {{"tid", tid}}, dan)["errinfo"], "No such team: " + tid);
    // Invited again, now that the address has an unproven account.
    dashboard_form(cookie, {{"action", "invite"}, {"tid", tid}, {"email", "dan@example.org"}});
    EXPECT_EQ(api("POST", "/user/team", {{"tid", tid}}, dan)["errinfo"], "No such team: " + tid);
    // A later sign-in with the password proves nothing about the address either, so the team stays
    // out of reach.
    sign_in("dan@example.org", "dan password");
    EXPECT_EQ(api("POST", "/user/team", {{"tid", tid}}, dan)["errinfo"], "No such team: " + tid);
}

// A failed sign-in must look the same and take about as long whether or not the address has an
// account, and a sign-up page must read the same in both cases.
TEST_P(CloudService, UnknownAndKnownAddressesFailAlikeAndSignUpSaysNothing) {
    sign_in("kim@example.org", "kim password", "signup");
    const std::string state = getready("c", kDesktop, kDesktopKey)["state"];
    // Times one failed sign-in on the steady clock, which changes of the system time do not
    // affect, and checks that the answer is the ordinary refusal.
    auto seconds_of_failure = [&](const std::string& email) {
        const auto start = std::chrono::steady_clock::now();
        const test::HttpResult r = submit_page(state, email, "wrong password", "signin");
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_NE(r.body.find("Wrong e-mail address or password."), std::string::npos) << r.body;
        return seconds;
    };
    // Medians of alternating tries, so that a busy moment of the machine
    // weighs on both alike.
    std::vector<double> known, unknown;
    // The seven failures for the known address stay below the ten after which sign-ins are
    // refused, so a quick refusal cannot distort the times. The unknown address is a new one in
    // each round.
    for (int i = 0; i < 7; ++i) {
        known.push_back(seconds_of_failure("kim@example.org"));
        unknown.push_back(seconds_of_failure("nobody" + std::to_string(i) + "@example.org"));
    }
    // Takes its vector by value, so sorting leaves the caller's order alone. Of seven values it
    // returns the one at index 3.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    // The two medians may differ by a factor of less than three in either direction: 0.30 s
    // against 0.15 s gives 2.0 and passes, 0.30 s against 0.05 s gives 6.0 and fails.
    const double ratio = median(known) / median(unknown);
    EXPECT_LT(ratio, 3.0) << "known " << median(known) << " s, unknown " << median(unknown) << " s";
    EXPECT_GT(ratio, 1.0 / 3.0) << "known " << median(known) << " s, unknown " << median(unknown) << " s";

    // A sign-up reads the same for an address with an account and one
    // without; only the mail, to the address's owner, tells them apart.
    auto page_for = [&](const std::string& email) {
        const test::HttpResult r =
            submit_page(getready("c", kDesktop, kDesktopKey)["state"], email, "some password", "signup");
        std::string body = r.body;
        // The text searched for is 20 characters long, which leaves 64 of the 84 for the state
        // itself. A state of another length would leave a rest behind and make the pages differ.
        body.erase(body.find("name=\"state\" value=\""), 84);  // the state differs
        body.replace(body.find(email), email.size(), "ADDRESS");
        // The status is put in front, so a difference there fails the comparison as well.
        return std::to_string(r.status) + " " + body;
    };
    EXPECT_EQ(page_for("kim@example.org"), page_for("lee@example.org"));
    // The known address gets a notice in place of a code, so the difference reaches the owner of
    // the mailbox and not the person at the page.
    EXPECT_NE(smtp_->next_message_to("kim@example.org").find("There is an account for this address already"),
              std::string::npos);
    EXPECT_NE(smtp_->next_message_to("lee@example.org").find("code is"), std::string::npos);
}

TEST_P(CloudService, ALockoutFromOneAddressLeavesTheAccountOpenFromAnother) {
    sign_in("liz@example.org", "liz password", "signup");
    const std::string state = getready("c", kDesktop, kDesktopKey)["state"];
    for (int i = 0; i < 10; ++i)
        submit_page(state, "liz@example.org", "guess " + std::to_string(i), "signin", "127.0.0.2");
    const test::HttpResult locked =
        submit_page(state, "liz@example.org", "liz password", "signin", "127.0.0.2");
    EXPECT_EQ(locked.status, 400);
    // The first lock lasts 30 s; the page counts down what is left of it.
    std::smatch left;
    // An ASSERT, because left[1] is read next and would be empty without a match. The match refers
    // into locked.body, which has to stay alive while it is used.
    ASSERT_TRUE(std::regex_search(locked.body, left,
                                  std::regex("Too many failed sign-ins\\. Please wait ([0-9]+) seconds")))
        << locked.body;
    // The remaining time depends on how long the requests took, so a range is checked and not a
    // fixed number.
    EXPECT_GE(std::stoi(left[1]), 1);
    EXPECT_LE(std::stoi(left[1]), 30);
    EXPECT_EQ(submit_page(state, "liz@example.org", "liz password", "signin").status, 303)
        << "the owner's own address";
}

// GitHub and Google sign-ins, with a stand-in provider on loopback playing
// the providers' token and user endpoints.
class CloudProviderSignIn : public ::testing::Test {
  protected:
    // The address the service believes it has. Requests still go to its loopback port; this one
    // appears in the redirect address that the provider is told to expect.
    static constexpr const char* kPublic = "https://cloud.example.org";

    // The peer is given the client id, the secret and the redirect address it should accept, so it
    // can refuse an exchange that does not match them. It starts before the service because its
    // port is part of the service's settings.
    CloudProviderSignIn()
        : provider_({"/usr/bin/python3", std::string(TARVEX_TEST_SUPPORT_DIR) + "/oauth_provider_peer.py",
                     "{port}", "client-1", "secret-1", std::string(kPublic) + "/txapi/callback/google"}) {}

    // Both providers are directed to the peer's token and user endpoints. The secret can be
    // changed for GitHub alone, which lets a test set up a service whose secret the provider does
    // not know.
    void start(bool allow_signup, const std::string& github_secret = "secret-1") {
        const std::string base = "http://127.0.0.1:" + std::to_string(provider_.port());
        const Json providers = {{"github",
                                 {{"client_id", "client-1"},
                                  {"client_secret", github_secret},
                                  {"token_url", base + "/github/token"},
                                  {"user_url", base + "/github/emails"}}},
                                {"google",
                                 {{"client_id", "client-1"},
                                  {"client_secret", "secret-1"},
                                  {"token_url", base + "/google/token"},
                                  {"user_url", base + "/google/userinfo"}}}};
        std::vector<std::string> args = {"--public-url", kPublic};
        if (allow_signup)
            args.push_back("--allow-signup");
        cloud_ = std::make_unique<test::CloudProcess>("", args, Json{{kDesktop, kDesktopKey}}.dump(),
                                                      providers.dump());
    }

    // Gets a new state for kDesktop through a correctly signed request. The fixed client id `c` is
    // the one signed_in_email sends to finish.
    std::string state() {
        Json record = {{"cid", "c"}, {"ua", "u"}, {"tbh", kDesktop}, {"nonce", "n"}};
        record["sig"] = hmac_sha256_hex(kDesktopKey, to_sorted_compact_json(record));
        return parse_json_or_discarded(
            http_call("POST", cloud_->url() + "/txapi/signin/getready", record.dump()).body)["state"];
    }

    // The browser coming back from the provider.
    test::HttpResult callback(const std::string& provider, const std::string& state,
                              const std::string& code) {
        // The prefix of `code` tells the peer how to act: `good:` is followed by a verified
        // address and `unverified:` by one that is not. form_encode is needed because the codes
        // contain ":" and "@".
        return http_call("GET", cloud_->url() + "/txapi/callback/" + provider + "?" +
                                    form_encode(Json{{"code", code}, {"state", state}}));
    }

    // The desktop's half: the code exchanged for a token, the token for the
    // session's e-mail address.
    std::string signed_in_email(const test::HttpResult& redirect, const std::string& state) {
        // The redirect must lead to the desktop's callback, as it does after a sign-in by
        // password; from there on both kinds share the finish step.
        EXPECT_EQ(redirect.status, 303) << redirect.body;
        EXPECT_EQ(redirect.location.rfind(kDesktop + "/callback/oauth?", 0), 0u) << redirect.location;
        const Json finish = parse_json_or_discarded(
            http_call(
                "POST", cloud_->url() + "/txapi/signin/finish",
                Json{{"code", query_value(redirect.location, "code")}, {"state", state}, {"cid", "c"}}.dump())
                .body);
        const std::string token = finish["data"].value("token", "");
        return parse_json_or_discarded(http_call("POST", cloud_->url() + "/txapi/user/test", "{}",
                                                 {"Authorization: Bearer " + token})
                                           .body)
            .value("email", "");
    }

    // Declared before cloud_, so the provider is still running when the service is stopped.
    test::PeerProcess provider_;
    std::unique_ptr<test::CloudProcess> cloud_;
};

// Without an account, a verified address creates one; with an account, it signs in to it. The
// first is checked for both providers, the second with GitHub against an account made by password.
TEST_F(CloudProviderSignIn, AVerifiedAddressSignsInOrUpAndJoinsTheAccountOfThatAddress) {
    start(true);
    for (const char* provider : {"github", "google"}) {
        SCOPED_TRACE(provider);
        const std::string first = state();
        // The provider's name is part of the address, so the two rounds create two accounts. The
        // capitals must be gone in the session's address.
        const test::HttpResult signed_up =
            callback(provider, first, std::string("good:Gil.") + provider + "@Example.org");
        EXPECT_EQ(signed_in_email(signed_up, first), std::string("gil.") + provider + "@example.org");
        EXPECT_EQ(callback(provider, first, "good:gil@example.org").status, 400) << "a state is good once";
    }
    // An address that has an e-mail account already signs in to that account.
    const std::string token = cloud_->sign_up(kDesktop, kDesktopKey, "hal@example.org", "hal password");
    const std::string tid = parse_json_or_discarded(
        http_call("POST", cloud_->url() + "/txapi/user/test", "{}", {"Authorization: Bearer " + token})
            .body)["team0"];
    const std::string again = state();
    const test::HttpResult redirect = callback("github", again, "good:hal@example.org");
    const Json finish = parse_json_or_discarded(
        http_call(
            "POST", cloud_->url() + "/txapi/signin/finish",
            Json{{"code", query_value(redirect.location, "code")}, {"state", again}, {"cid", "c"}}.dump())
            .body);
    // The same team id as in the session opened by password means that both sign-ins reached one
    // account, and not two with the same address.
    EXPECT_EQ(
        parse_json_or_discarded(http_call("POST", cloud_->url() + "/txapi/user/test", "{}",
                                          {"Authorization: Bearer " + finish["data"].value("token", "")})
                                    .body)["team0"],
        tid);
}

// Sign-ups are off here, so even a verified new address is turned away, with 403 in place of the
// 400 of the other cases.
TEST_F(CloudProviderSignIn, RefusedCodesAndUnverifiedAddressesSignNobodyIn) {
    start(false);
    struct Case {
        const char* provider;
        std::string code;
        long status;
        const char* text;
    };
    const Case cases[] = {
        {"github", "forged", 400, "GitHub did not accept this sign-in."},
        {"google", "forged", 400, "Google did not accept this sign-in."},
        {"github", "unverified:una@example.org", 400, "Your GitHub account has no verified e-mail address."},
        {"google", "unverified:una@example.org", 400, "Your Google account has no verified e-mail address."},
        {"github", "", 400, "GitHub did not sign you in."},
        {"github", "good:new@example.org", 403, "this service does not accept new accounts."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.provider) + " " + c.code);
        // state() is called for each case, so a refusal cannot come from a state that an earlier
        // case used up.
        const test::HttpResult page = callback(c.provider, state(), c.code);
        EXPECT_EQ(page.status, c.status);
        EXPECT_NE(page.body.find(c.text), std::string::npos) << page.body;
        EXPECT_TRUE(page.location.empty());
    }
    // The code is well formed, but the service never issued this state.
    EXPECT_EQ(callback("github", "made-up-state", "good:new@example.org").status, 400);
}

TEST_F(CloudProviderSignIn, AWrongClientSecretIsRefusedByTheProvider) {
    // The peer still expects `secret-1`, so it is the exchange of the code that fails here. The
    // user sees the same text as for a forged code.
    start(true, "not-the-secret");
    const test::HttpResult page = callback("github", state(), "good:sam@example.org");
    EXPECT_EQ(page.status, 400);
    EXPECT_NE(page.body.find("GitHub did not accept this sign-in."), std::string::npos);
}

// A web host sends a notification signed with its registered key, and the service mails it to
// those recipients who belong to the team.
TEST(CloudNotification, ASignedNotificationIsMailedToTeamMembersOnce) {
    if (!test::SmtpSink::available())
        GTEST_SKIP() << "python3-aiosmtpd is not installed; run scripts/install-test-deps";
    test::SmtpSink smtp;
    test::CloudProcess cloud("", {"--allow-signup", "--smtp", smtp.url()},
                             Json{{kDesktop, kDesktopKey}}.dump());
    // This service confirms addresses by mail, so sign_up is given the mail server to read the
    // code from.
    const std::string token = cloud.sign_up(kDesktop, kDesktopKey, "dee@example.org", "dee password", &smtp);
    const std::string tbh = "http://127.0.0.1:29999", key(60, 'K');
    const Json sites =
        parse_json_or_discarded(http_call("POST", cloud.url() + "/txapi/user/webhosts",
                                          Json{{"tbh", tbh}, {"secret", key}, {"target", "srv"}}.dump(),
                                          {"Authorization: Bearer " + token})
                                    .body);
    EXPECT_EQ(sites["sites"][0]["secret_key"], key);
    // The web host was never verified, and nothing here listens at its address. The notification
    // below is accepted nevertheless, on its signature alone.
    EXPECT_EQ(sites["sites"][0]["verified"], false);

    // Signs the nonce followed by the current time, with nothing between them, and sends the
    // result in the body and in the headers. The key is a parameter so that one call can sign with
    // a wrong one.
    auto notify = [&](const std::string& signing_key, const std::string& nonce) {
        const std::string ts = std::to_string(std::time(nullptr));
        const std::string sig = hmac_sha256_hex(signing_key, nonce + ts);
        const Json body = {{"sig", sig},
                           {"recipients", "dee@example.org, stranger@example.org"},
                           {"message", "Disk full on srv"},
                           {"mid", 7},
                           {"title", "nightly"},
                           {"tbh", tbh}};
        return parse_json_or_discarded(
            http_call("POST", cloud.url() + "/txapi/notification", body.dump(),
                      {"nonce: " + nonce, "timestamp: " + ts, "signature: " + sig, "tbh: " + tbh})
                .body);
    };
    // Uses the same nonce as the accepted call after it, which shows that a request with a bad
    // signature does not use the nonce up. The third call, signed correctly, is refused because
    // the second one did.
    EXPECT_EQ(notify(std::string(60, 'X'), "abcd1234")["errinfo"], "Invalid signature");
    EXPECT_EQ(notify(key, "abcd1234"), Json::object());
    EXPECT_EQ(notify(key, "abcd1234")["errinfo"], "Invalid request") << "a replayed nonce";
    const std::vector<std::string> mail = {smtp.next_message_to("dee@example.org")};
    EXPECT_NE(mail[0].find("Subject: [Tarvex] nightly"), std::string::npos);
    EXPECT_NE(mail[0].find("Disk full on srv"), std::string::npos);
    EXPECT_NE(mail[0].find("To: dee@example.org"), std::string::npos);
    // The second recipient is dropped, and the first one's message does not mention that address.
    EXPECT_EQ(mail[0].find("stranger@example.org"), std::string::npos) << "not a member of the team";
}

// The value is what GetParam() returns. start() compares it with `postgres` and treats other
// values as SQLite, so a new store needs a branch there as well as a line here.
INSTANTIATE_TEST_SUITE_P(Sqlite, CloudService, ::testing::Values("sqlite"));
INSTANTIATE_TEST_SUITE_P(Postgres, CloudService, ::testing::Values("postgres"));

}  // namespace
}  // namespace tarvex
