// The cloud client against the stand-in over real HTTP.
#include <gtest/gtest.h>

#include "consts/consts.h"
#include "support/cloud_standin_process.h"
#include "support/peer_process.h"
#include "tools/cloud_client.h"

namespace tarvex {
namespace {

class CloudClient : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_host_ = TARVEX_HOST;
        TARVEX_HOST = cloud_.base_url();
    }
    void TearDown() override { TARVEX_HOST = saved_host_; }

    test::CloudStandinProcess cloud_;
    std::string saved_host_;
};

TEST_F(CloudClient, PostCarriesBodyUserAgentAndNoEmptyToken) {
    cloud_.reply("/user/test", nlohmann::ordered_json{{"ok", true}});
    const auto result =
        callServerApiPost("/user/test", nlohmann::ordered_json::object(), CloudCaller{"", "Agent/1"});
    EXPECT_EQ(result, (nlohmann::ordered_json{{"ok", true}}));
    const auto sent = cloud_.requests("/user/test");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], "POST");
    // The caller names only the endpoint; the client puts /txapi in front of it.
    EXPECT_EQ(sent[0]["path"], "/txapi/user/test");
    EXPECT_EQ(sent[0]["body"], "{}");
    EXPECT_EQ(sent[0]["headers"]["user-agent"], "Agent/1");
    EXPECT_EQ(sent[0]["headers"]["content-type"], "application/json");
    // An empty token must leave the header out altogether, not send a bare "Bearer ".
    EXPECT_FALSE(sent[0]["headers"].contains("authorization"));

    callServerApiPost("/user/test", {{"a", 1}}, CloudCaller{"tok", ""});
    // Recorded requests pile up per endpoint, so index 1 is the second call, the one with a token.
    EXPECT_EQ(cloud_.requests("/user/test")[1]["headers"]["authorization"], "Bearer tok");
}

TEST_F(CloudClient, DeleteAndGetCarryFormEncodedQuery) {
    cloud_.reply("/user/servers", nlohmann::ordered_json{{"servers", nlohmann::ordered_json::array()}});
    callServerApiDelete("/user/servers", {{"key", "a b"}});
    const auto sent = cloud_.requests("/user/servers");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], "DELETE");
    // Form encoding writes the blank in "a b" as a plus sign, not %20.
    EXPECT_EQ(sent[0]["target"], "/txapi/user/servers?key=a+b");
    EXPECT_EQ(sent[0]["body"], "");

    cloud_.reply("/user/landing", nlohmann::ordered_json::object());
    // Two edge cases in one call: an empty query object still leaves a "?" on the target, and the
    // caller's text/plain gives way to application/json.
    send_get_request(cloud_.base_url() + "/txapi/user/landing", nlohmann::ordered_json::object(),
                     {{"Content-Type", "text/plain"}});
    const auto got = cloud_.requests("/user/landing");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["target"], "/txapi/user/landing?");
    EXPECT_EQ(got[0]["headers"]["content-type"], "application/json");
    // Keys are escaped as well as values: & and = become %26 and %3D, ü its two UTF-8 bytes, a
    // blank "+" and a real plus %2B. The number 5 is written as its digits.
    EXPECT_EQ(form_encode({{"k&=", "ü/ +"}, {"n", 5}}), "k%26%3D=%C3%BC%2F+%2B&n=5");
}

TEST_F(CloudClient, EveryFailureIsNull) {
    // The 401 carries a valid JSON body, yet the caller gets null and not that body.
    cloud_.fail("/user/test", 401, nlohmann::ordered_json{{"errinfo", "no"}});
    EXPECT_TRUE(callServerApiPost("/user/test", nlohmann::ordered_json::object()).is_null());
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

std::string peer_url(const test::PeerProcess& peer) {
    return "http://127.0.0.1:" + std::to_string(peer.port());
}

// The bound is 1048576 bytes: 2 << 20 is 2097152 and refused, 1000 << 10 is 1024000 and accepted.
// The trickle case stays tiny and fails on total time alone, so this test takes several seconds.
TEST(CloudClientBounds, AnswersOverOneMebibyteOrTenSecondsAreRefused) {
    const struct {
        const char* mode;
        std::string arg;
        bool accepted;
    } cases[] = {
        {"flood", std::to_string(2 << 20), false},    // no length: cut off while it streams
        {"sized", std::to_string(2 << 20), false},    // refused from its Content-Length
        {"sized", std::to_string(1000 << 10), true},  // under the bound
        {"trickle", "14", false},                     // a byte now and then, past 10 s in all
    };
    for (const auto& c : cases) {
        test::PeerProcess peer = test::hostile_http_peer(c.mode, c.arg);
        const nlohmann::ordered_json answer = send_get_request(peer_url(peer) + "/x");
        // An accepted answer is a JSON array and a refused one null; checking both rules out any
        // third outcome.
        EXPECT_EQ(answer.is_array(), c.accepted) << c.mode << " " << c.arg;
        EXPECT_EQ(answer.is_null(), !c.accepted) << c.mode << " " << c.arg;
    }
}

TEST(CloudClientBounds, OnlyAllowedTargetAddressesAreContacted) {
    test::PeerProcess peer = test::hostile_http_peer("json");
    const std::string port = std::to_string(peer.port());
    const nlohmann::ordered_json ok = {{"data", "ok"}};
    const auto loopback = NetworkRange::parse("127.0.0.0/8");
    ASSERT_TRUE(loopback);
    const struct {
        std::string url;
        TargetAddresses targets;
        bool reached;
    } cases[] = {
        {"http://127.0.0.1:" + port, TargetAddresses(), true},
        {"http://127.0.0.1:" + port, TargetAddresses::public_and({}), false},
        {"http://localhost:" + port, TargetAddresses::public_and({}), false},  // checked after the look-up
        {"http://[::ffff:127.0.0.1]:" + port, TargetAddresses::public_and({}), false},
        {"http://127.0.0.1:" + port, TargetAddresses::public_and({*loopback}), true},
    };
    // Running total of requests the peer should have seen, not a per-case flag: over the five
    // cases it goes 1, 1, 1, 1, 2.
    int reached = 0;
    for (const auto& c : cases) {
        const nlohmann::ordered_json answer = send_get_request(c.url + "/callback", {}, {}, c.targets);
        EXPECT_EQ(answer == ok, c.reached) << c.url;
        reached += c.reached;
        // A refused address is never connected to: the peer saw no request.
        EXPECT_EQ(send_get_request(peer_url(peer) + "/__requests")["requests"], reached) << c.url;
    }
}

TEST(NetworkRanges, ParseAndClassify) {
    const struct {
        const char* address;
        bool internal;
    } addresses[] = {
        {"127.0.0.1", true},
        {"10.1.2.3", true},
        {"172.16.0.1", true},
        {"172.32.0.1", false},
        {"192.168.1.1", true},
        {"169.254.169.254", true},
        {"100.64.0.1", true},
        {"0.0.0.0", true},
        {"255.255.255.255", true},
        {"8.8.8.8", false},
        {"::1", true},
        {"::", true},
        {"fd00::1", true},
        {"fe80::1", true},
        {"::ffff:10.0.0.1", true},
        {"64:ff9b::7f00:1", true},
        {"64:ff9b::808:808", false},
        {"2606:4700::1111", false},
    };
    for (const auto& a : addresses) {
        const auto bytes = NetworkRange::address_bytes(a.address);
        ASSERT_TRUE(bytes) << a.address;
        EXPECT_EQ(NetworkRange::is_internal(*bytes), a.internal) << a.address;
    }
    const auto ten = NetworkRange::parse("10.0.0.0/8");
    ASSERT_TRUE(ten);
    EXPECT_TRUE(ten->contains(*NetworkRange::address_bytes("10.255.0.1")));
    EXPECT_FALSE(ten->contains(*NetworkRange::address_bytes("11.0.0.1")));
    // Without a prefix length the range is that single address.
    const auto host6 = NetworkRange::parse("fd00::5");
    ASSERT_TRUE(host6);
    EXPECT_TRUE(host6->contains(*NetworkRange::address_bytes("fd00::5")));
    EXPECT_FALSE(host6->contains(*NetworkRange::address_bytes("fd00::6")));
    // Each must be refused whole: lengths above 32 or 128, a missing length or trailing letter, a
    // host name, and an address of three parts.
    for (const char* bad :
         {"", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/8x", "::/129", "host.example", "10.0.0"})
        EXPECT_FALSE(NetworkRange::parse(bad)) << bad;
}

}  // namespace
}  // namespace tarvex
