// The cloud client against the stand-in over real HTTP.
#include <gtest/gtest.h>

#include "consts/consts.h"
#include "support/cloud_standin_process.h"
#include "tools/cloud_client.h"

namespace tarvex {
namespace {

class CloudClient : public ::testing::Test {
  protected:
    // The host is a global that the client functions read, so it is saved before being pointed at
    // this test's own server. cloud_ is a member and already built here, which is why its address
    // is available.
    void SetUp() override {
        saved_host_ = TARVEX_HOST;
        TARVEX_HOST = cloud_.base_url();
    }
    // Runs after a failed assertion too, so a later test does not inherit the address of a server
    // that has ended.
    void TearDown() override { TARVEX_HOST = saved_host_; }

    test::CloudStandinProcess cloud_;
    std::string saved_host_;
};

TEST_F(CloudClient, PostCarriesBodyUserAgentAndNoEmptyToken) {
    cloud_.reply("/user/test", nlohmann::ordered_json{{"ok", true}});
    // The endpoint is passed without "/txapi"; the client puts that in front, as the recorded path
    // below shows.
    const auto result =
        callServerApiPost("/user/test", nlohmann::ordered_json::object(), CloudCaller{"", "Agent/1"});
    EXPECT_EQ(result, (nlohmann::ordered_json{{"ok", true}}));
    const auto sent = cloud_.requests("/user/test");
    // Fatal on purpose: the lines below index sent[0].
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], "POST");
    EXPECT_EQ(sent[0]["path"], "/txapi/user/test");
    EXPECT_EQ(sent[0]["body"], "{}");
    EXPECT_EQ(sent[0]["headers"]["user-agent"], "Agent/1");
    EXPECT_EQ(sent[0]["headers"]["content-type"], "application/json");
    EXPECT_FALSE(sent[0]["headers"].contains("authorization"));

    // The reverse case: a token and no agent. The record keeps growing within a test, so this
    // second request is at index 1.
    callServerApiPost("/user/test", {{"a", 1}}, CloudCaller{"tok", ""});
    EXPECT_EQ(cloud_.requests("/user/test")[1]["headers"]["authorization"], "Bearer tok");
}

TEST_F(CloudClient, DeleteAndGetCarryFormEncodedQuery) {
    cloud_.reply("/user/servers", nlohmann::ordered_json{{"servers", nlohmann::ordered_json::array()}});
    callServerApiDelete("/user/servers", {{"key", "a b"}});
    const auto sent = cloud_.requests("/user/servers");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], "DELETE");
    // The target is the undecoded request line, so the blank in "a b" is seen as "+".
    EXPECT_EQ(sent[0]["target"], "/txapi/user/servers?key=a+b");
    EXPECT_EQ(sent[0]["body"], "");

    cloud_.reply("/user/landing", nlohmann::ordered_json::object());
    // Unlike the callServerApi functions, this one takes a full address. The caller's text/plain
    // does not win: the request still goes out as application/json.
    send_get_request(cloud_.base_url() + "/txapi/user/landing", nlohmann::ordered_json::object(),
                     {{"Content-Type", "text/plain"}});
    const auto got = cloud_.requests("/user/landing");
    ASSERT_EQ(got.size(), 1u);
    // An empty query still leaves the "?" on the target.
    EXPECT_EQ(got[0]["target"], "/txapi/user/landing?");
    EXPECT_EQ(got[0]["headers"]["content-type"], "application/json");
    // Escaping works on UTF-8 bytes, so "ü" gives %C3%BC. "/" stays, a blank becomes "+", and a
    // real "+" must therefore become %2B. The number 5 is written without quotes.
    EXPECT_EQ(form_encode({{"k&=", "ü/ +"}, {"n", 5}}), "k%26%3D=%C3%BC%2F+%2B&n=5");
}

TEST_F(CloudClient, EveryFailureIsNull) {
    // The body is valid JSON, yet the 401 alone makes the result null, so a caller cannot read
    // errinfo from it.
    cloud_.fail("/user/test", 401, nlohmann::ordered_json{{"errinfo", "no"}});
    EXPECT_TRUE(callServerApiPost("/user/test", nlohmann::ordered_json::object()).is_null());
    // Here an answer does arrive, but its text does not parse; this gives the same null as a
    // refused status or a lost connection.
    cloud_.add_rule({{"endpoint", "/user/team"}, {"mode", "reply"}, {"text", "not json"}});
    EXPECT_TRUE(callServerApiPost("/user/team", nlohmann::ordered_json::object()).is_null());
    cloud_.add_rule({{"endpoint", "/user/landing"}, {"mode", "drop"}});
    EXPECT_TRUE(callServerApiPost("/user/landing", nlohmann::ordered_json::object()).is_null());
    // Nothing listens there (port 9 on loopback is the discard service at best).
    EXPECT_TRUE(send_post_request("http://127.0.0.1:1/txapi/x").is_null());
    // TLS is verified: a plain HTTP server spoken to as HTTPS fails too.
    EXPECT_TRUE(send_post_request("https://127.0.0.1:" + std::to_string(cloud_.port()) + "/txapi/user/test")
                    .is_null());
}

}  // namespace
}  // namespace tarvex
