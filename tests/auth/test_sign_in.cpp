// Signing the sign-in state, the provider addresses and starting a sign-in
// against the cloud service stand-in, which checks the signature with the
// same key (its own JSON form, Python's).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "apis/api_over_http.h"
#include "auth/sign_in.h"
#include "consts/consts.h"
#include "support/cloud_standin_process.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "tbhs/key_table.h"
#include "tools/hmac.h"
#include "tools/json_text.h"

namespace tarvex {
namespace {

using Json = nlohmann::ordered_json;

const std::string kKey = "Key0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXY";

// Writes the key table file of the test's HOME and loads it.
void use_key_table(const test::TempHome& home, const Json& table) {
    std::filesystem::create_directories(home.path() + "/.tarvex");
    const std::string path = home.path() + "/.tarvex/tbhs.json";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the mode is set and the table loaded. Truncating lets a later call with the same home
    // replace the table.
    std::ofstream(path, std::ios::trunc) << table.dump();
    ::chmod(path.c_str(), 0600);
    // A failed ASSERT here leaves this helper but not the calling test, which goes on with
    // whatever table is loaded.
    ASSERT_TRUE(tbhs().load_default());
}

// References computed by Python: json.dumps(record, sort_keys=True,
// separators=(",", ":")).
TEST(SignInRecord, CanonicalTextMatchesAnIndependentReference) {
    struct Case {
        Json record;
        std::string reference;
    };
    const Case cases[] = {
        {{{"cid", "c1"},
          {"ua", "Mozilla/5.0 TarvexDesktop/3.9.23 zürich-büro"},
          {"tbh", "http://127.0.0.1:19790"},
          {"nonce", "Ab3dE5gH"}},
         R"({"cid":"c1","nonce":"Ab3dE5gH","tbh":"http://127.0.0.1:19790","ua":"Mozilla/5.0 TarvexDesktop/3.9.23 z\u00fcrich-b\u00fcro"})"},
        {{{"cid", "c2"}, {"ua", "X TarvexDesktop/3.9.23 东京-主机😀"}, {"tbh", ""}, {"nonce", "zZ9yY8xX"}},
         R"({"cid":"c2","nonce":"zZ9yY8xX","tbh":"","ua":"X TarvexDesktop/3.9.23 \u4e1c\u4eac-\u4e3b\u673a\ud83d\ude00"})"},
        {{{"cid", "q\"\\\n\t\x01"}, {"ua", "é"}, {"tbh", "https://h:1"}, {"nonce", "12345678"}},
         R"({"cid":"q\"\\\n\t\u0001","nonce":"12345678","tbh":"https://h:1","ua":"\u00e9"})"},
    };
    test::TempHome home;
    for (const Case& c : cases) {
        EXPECT_EQ(to_sorted_compact_json(c.record), c.reference);
        // Indexing a const record requires the key to exist, so a new case needs all four fields,
        // even if one is empty as `tbh` is in the second.
        const auto field = [&](const char* key) { return c.record[key].get<std::string>(); };
        const std::string tbh = field("tbh");
        if (tbh.empty())
            continue;  // no origin, no key: nothing to sign with
        use_key_table(home, Json{{tbh, kKey}});
        const Json signed_record = sign_in_request(field("cid"), field("ua"), tbh, field("nonce"));
        // The signature covers the sorted text without `sig` itself. The default "" turns a
        // missing signature into a failed comparison instead of an exception.
        EXPECT_EQ(signed_record.value("sig", ""), hmac_sha256_hex(kKey, c.reference));
        std::vector<std::string> keys;
        for (const auto& item : signed_record.items())
            keys.push_back(item.key());
        // Sorting applies to the signed text alone: the record that is sent keeps its own order,
        // with `sig` appended last.
        EXPECT_EQ(keys, (std::vector<std::string>{"cid", "ua", "tbh", "nonce", "sig"}));
    }
    tbhs().load(home.path() + "/none");
}

TEST(SignInRecord, NoKeyForTheOriginNamesIt) {
    test::TempHome home;
    use_key_table(home, Json{{"http://a:1", kKey}});
    // The result is either an object with `errinfo` or a plain JSON string holding the signature.
    // The extra parentheses keep the preprocessor from splitting the braced value at its comma.
    EXPECT_EQ(signForWebhost("http://b:2", "x"),
              (Json{{"errinfo", "Cannot find the tarvex backend host configuration. http://b:2"}}));
    EXPECT_EQ(signForWebhost("http://a:1", "x"), Json(hmac_sha256_hex(kKey, "x")));
    tbhs().load(home.path() + "/none");
}

TEST(SignInRecord, ProviderAddresses) {
    const std::string saved = TARVEX_HOST;
    TARVEX_HOST = "https://cloud.example";
    const test::ScopedEnv github_id("TARVEX_GITHUB_CLIENT_ID", "gh-id");
    // The space in this id shows that values are form-encoded: it must come out as `gg+id`.
    const test::ScopedEnv google_id("TARVEX_GOOGLE_CLIENT_ID", "gg id");
    EXPECT_EQ(getOAuthUrl("email"), "https://cloud.example/email-oauth?state=");
    EXPECT_EQ(getOAuthUrl("apple"), "https://cloud.example/signin-apple?state=");
    EXPECT_EQ(getOAuthUrl("github"),
              "https://github.com/login/oauth/authorize?scope=user%3Aemail&client_id=gh-id&state=");
    const std::string google = getOAuthUrl("google");
    // Start and end are compared separately, which leaves the host part of redirect_uri between
    // them unchecked.
    EXPECT_TRUE(
        google.starts_with("https://accounts.google.com/o/oauth2/v2/auth?scope=https%3A%2F%2Fwww."
                           "googleapis.com%2Fauth%2Fuserinfo.email&response_type=code&client_id=gg+id&"
                           "redirect_uri="))
        << google;
    EXPECT_TRUE(google.ends_with("%2Ftxapi%2Fcallback%2Fgoogle&state=")) << google;
    EXPECT_EQ(getOAuthUrl("myspace"), "");
    // EXPECT failures do not leave the test, so this line is reached even after one.
    TARVEX_HOST = saved;
}

class StartSignIn : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_host_ = TARVEX_HOST;
        TARVEX_HOST = cloud_.base_url();
        use_key_table(home_, Json{{kOrigin, kKey}});
        cloud_.control("POST", "host_key", Json{{"tbh", kOrigin}, {"key", kKey}});
    }
    void TearDown() override {
        TARVEX_HOST = saved_host_;
        tbhs().load(home_.path() + "/none");
    }

    const std::string kOrigin = "http://127.0.0.1:40001";
    // OAuth apps for both providers, as an installation that offers them has.
    test::ScopedEnv github_id_{"TARVEX_GITHUB_CLIENT_ID", "gh-id"};
    test::ScopedEnv google_id_{"TARVEX_GOOGLE_CLIENT_ID", "gg-id"};
    test::TempHome home_;
    test::CloudStandinProcess cloud_;
    std::string saved_host_;
};

TEST_F(StartSignIn, BrowserGetsTheAddressWithTheServicesState) {
    ApiOverHttp api("cid-1", "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0 ünïcode");
    const Json result = api.callApi("signInWithGoogle", Json{{"tbh", kOrigin}});
    ASSERT_FALSE(result.contains("errinfo")) << result.dump();
    EXPECT_EQ(result["clientId"], "cid-1");
    const Json sent = cloud_.requests("/signin/getready");
    // Exactly one request must have been recorded before sent[0] is read.
    ASSERT_EQ(sent.size(), 1u);
    const Json body = sent[0]["json"];
    EXPECT_EQ(body["ua"], "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0 ünïcode")
        << "no host name for browsers";
    EXPECT_EQ(body["tbh"], kOrigin);
    EXPECT_EQ(body["nonce"].get<std::string>().size(), 8u);
    EXPECT_FALSE(sent[0]["headers"].contains("authorization"));
    const std::string state = sent[0]["reply"]["body"]["state"].get<std::string>();
    EXPECT_TRUE(result["url"].get<std::string>().ends_with("&state=" + state)) << result.dump();
    EXPECT_EQ(api.backendHost(), kOrigin);
}

TEST_F(StartSignIn, Failures) {
    ApiOverHttp api("cid-2", "Browser/1");
    // Without `tbh` the object's backend host stays (the default one, which
    // has no key here): nothing is sent.
    EXPECT_EQ(
        api.callApi("signInWithEmail", Json::object()),
        (Json{{"clientId", "cid-2"},
              {"errinfo", "Cannot find the tarvex backend host configuration. http://127.0.0.1:19790"}}));
    EXPECT_EQ(cloud_.requests("/signin/getready").size(), 0u);

    // The service's own refusal text is passed on as it is, whereas the 500 with an empty object
    // below has no text and yields the general message.
    cloud_.refuse("/signin/getready", "Service closed");
    EXPECT_EQ(api.callApi("signInWithApple", Json{{"tbh", kOrigin}}),
              (Json{{"clientId", "cid-2"}, {"errinfo", "Service closed"}}));
    cloud_.fail("/signin/getready", 500, Json::object());
    EXPECT_EQ(api.callApi("signInWithGithub", Json{{"tbh", kOrigin}}),
              (Json{{"clientId", "cid-2"}, {"errinfo", "Cannot generate state code."}}));
    // A request signed with another key is refused by the service.
    cloud_.control("POST", "clear_rules", Json::object());
    use_key_table(home_, Json{{kOrigin, std::string(60, 'w')}});
    const Json refused = api.callApi("signInWithEmail", Json{{"tbh", kOrigin}});
    EXPECT_EQ(refused.value("errinfo", ""), "Invalid signature");
}

// Without an OAuth app a provider is neither offered to the page nor
// started (GitHub would open with an empty client id).
TEST_F(StartSignIn, OnlyConfiguredProvidersAreOfferedAndStarted) {
    ApiOverHttp api("cid-3", "Browser/1");
    EXPECT_EQ(api.callApi("signInProviders", Json::object()),
              (Json{{"providers", {"Email", "Github", "Google"}}}));
    // An empty id counts as no OAuth app. This variable is destroyed before the fixture's
    // github_id_, so the nested settings are undone in reverse order.
    const test::ScopedEnv no_github("TARVEX_GITHUB_CLIENT_ID", "");
    EXPECT_EQ(api.callApi("signInProviders", Json::object()), (Json{{"providers", {"Email", "Google"}}}));
    EXPECT_EQ(
        api.callApi("signInWithGithub", Json{{"tbh", kOrigin}}),
        (Json{{"clientId", "cid-3"}, {"errinfo", "Sign-in with GitHub is not set up on this server."}}));
    // The unconfigured provider is refused locally, before a state is requested.
    EXPECT_EQ(cloud_.requests("/signin/getready").size(), 0u);
    const test::ScopedEnv no_google("TARVEX_GOOGLE_CLIENT_ID", "");
    EXPECT_EQ(api.callApi("signInProviders", Json::object()), (Json{{"providers", {"Email"}}}));
}

}  // namespace
}  // namespace tarvex
