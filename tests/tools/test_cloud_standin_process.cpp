#include <signal.h>

#include <cerrno>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/cloud_standin_process.h"

namespace tarvex::test {
namespace {

using Json = nlohmann::ordered_json;

// One server key holds a blank so that the query decoding is exercised: only "a b", decoded from
// "a+b", matches it.
const Json kSession = {{"team0", "t1"}, {"servers", Json::array({{{"key", "a b"}}, {{"key", "web"}}})}};

class CloudStandinProcessTest : public ::testing::Test {
  protected:
    void SetUp() override { standin_.set_session("tok", kSession); }

    // Adds the "/txapi" prefix and the session's token. Tests of timeouts call request() directly,
    // since this helper passes no time limit.
    CloudStandinProcess::Reply call(std::string_view method, std::string_view target,
                                    std::string_view body = {}) {
        return standin_.request(method, std::string("/txapi") + std::string(target), body,
                                {{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}});
    }

    CloudStandinProcess standin_;
};

TEST_F(CloudStandinProcessTest, ServesTheSessionAndRecordsTheDecodedQuery) {
    EXPECT_EQ(call("POST", "/user/test", "{}").json(), kSession);

    // The answer lists what is left: removing "a b" from the two servers leaves "web".
    const auto reply = call("DELETE", "/user/servers?key=a+b");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json(), Json::parse(R"({"servers": [{"key": "web"}]})"));

    const Json seen = standin_.wait_for_requests("/user/servers", 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["method"], "DELETE");
    EXPECT_EQ(seen[0]["query"], Json::parse(R"({"key": "a b"})"));
    EXPECT_EQ(seen[0]["token"], "tok");
    EXPECT_EQ(standin_.requests().size(), 2u);
}

TEST_F(CloudStandinProcessTest, RulesOverrideTheDefaultAnswer) {
    standin_.refuse("/user/team", "No team here");
    standin_.fail("/user/landing", 401, {{"errinfo", "Unauthorized"}});
    standin_.reply("/signout", {{"bye", true}});

    EXPECT_EQ(call("POST", "/user/team", R"({"tid": "t1"})").json(),
              Json::parse(R"({"errinfo": "No team here"})"));
    const auto failed = call("POST", "/user/landing", "{}");
    EXPECT_EQ(failed.status, 401);
    EXPECT_EQ(failed.json(), Json::parse(R"({"errinfo": "Unauthorized"})"));
    EXPECT_EQ(call("POST", "/signout", "{}").json(), Json::parse(R"({"bye": true})"));

    // The reset drops the session along with the rules: the same token that was served before now
    // gets an errinfo.
    standin_.reset();
    EXPECT_TRUE(call("POST", "/user/test", "{}").json().contains("errinfo"));
}

TEST_F(CloudStandinProcessTest, HangTimesOutTheClientAndBadControlThrows) {
    standin_.hang("/user/test", 300);
    EXPECT_THROW(standin_.request("POST", "/txapi/user/test", "{}", {}, std::chrono::milliseconds(300)),
                 std::runtime_error);
    // The request is recorded although its client gave up, and it carries the rule that was
    // applied to it.
    EXPECT_EQ(standin_.wait_for_requests("/user/test", 1)[0]["reply"]["mode"], "hang");
    // Only one request was sent, so waiting for a second has to end in an exception after 200 ms.
    EXPECT_THROW(standin_.wait_for_requests("/user/test", 2, std::chrono::milliseconds(200)),
                 std::runtime_error);
    EXPECT_THROW(standin_.add_rule({{"endpoint", "/user/test"}, {"mode", "bogus"}}), std::runtime_error);
}

TEST(CloudStandinProcessLifetime, DestructorEndsTheChildEvenWhileARequestHangs) {
    // Kept outside the block because the object, and with it pid(), is gone when the child is
    // looked for.
    pid_t pid = -1;
    {
        CloudStandinProcess standin;
        pid = standin.pid();
        standin.hang("/user/test", 300);
        EXPECT_THROW(standin.request("POST", "/txapi/user/test", "{}", {}, std::chrono::milliseconds(200)),
                     std::runtime_error);
    }
    // Must stop the test: kill() with -1 addresses every process it may signal, not one child.
    ASSERT_GT(pid, 0);
    // Signal 0 only asks whether the process exists. An ended child that nobody has waited for
    // would still be found, so ESRCH shows it was reaped as well.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace tarvex::test
