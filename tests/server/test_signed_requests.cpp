// The signed web-host routes' check: every answer, the rate limiter's
// variants, replays, and key changes while requests are checked.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "server/signature_checker.h"
#include "support/scoped_env.h"
#include "tools/hmac.h"

namespace tarvex {
namespace {

using Json = nlohmann::ordered_json;

// 60 characters in all: 40 k's and 20 more. The other keys used below have the same length, so a
// refusal comes from the key's content and not from its size.
const std::string kKey = std::string(40, 'k') + "0123456789ABCDEFGHIJ";
const std::string kOrigin = "http://127.0.0.1:19790";
// The checker's clock always returns this value, so an offset such as kNow - 11 is an exact age,
// however slowly the test runs.
constexpr long long kNow = 1765000000;

// Two clocks are kept apart: the checker's stands still at kNow, while the rate limiter's moves
// only when a test changes clock_. The members' order matters: checker_ is built from keys_,
// rates_ and nonces_, so it comes after them and is destroyed first. Each test gets a new fixture,
// so no nonce or failure count carries over from another.
class SignedRequests : public ::testing::Test {
  protected:
    static HttpRequest request(const std::string& query, const std::string& path = "/callback/webhost") {
        HttpRequest r;
        r.method = "GET";
        r.path = path;
        r.query = query;
        return r;
    }
    // The signature covers the nonce directly followed by the timestamp, without a separator:
    // "n0nce001" at kNow signs "n0nce0011765000000". The log parameter stays outside the
    // signature.
    static std::string signed_query(const std::string& nonce, long long ts, const std::string& key = kKey) {
        const std::string t = std::to_string(ts);
        return "nonce=" + nonce + "&ts=" + t + "&sig=" + hmac_sha256_hex(key, nonce + t) + "&log=7";
    }
    // The errinfo of a failure, or "ok".
    std::string answer(const HttpRequest& r, bool debug = true) {
        // Every call comes from one address, so without debug mode a long run of failures would
        // turn into rate-limit answers.
        const Json result = checker_.check(r, "10.0.0.1", debug);
        return result.contains("errinfo") ? result["errinfo"].get<std::string>() : "ok";
    }

    test::ScopedEnv config_{"WEBHOST_CONFIG", kKey + "@" + kOrigin};
    double clock_ = 1000;  // the rate limiter's
    KeyTable keys_;
    KVStore rates_{[this] { return clock_; }};
    NonceStore nonces_;
    SignatureChecker checker_{keys_, rates_, nonces_, [] { return kNow; }};
};

TEST_F(SignedRequests, EveryAnswer) {
    const std::string good = signed_query("n0nce001", kNow);
    std::string upper = good;
    // Starts behind the five characters of "&sig=" and stops at "&log", so only the signature's
    // hex letters change.
    for (std::size_t at = upper.find("&sig=") + 5; at < upper.find("&log"); ++at)
        upper[at] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[at])));
    struct Case {
        const char* what;
        std::string query;
        std::optional<std::string> config;  // WEBHOST_CONFIG; nullopt = absent
        std::string expected;
    };
    const std::string config = kKey + "@" + kOrigin;
    // The rows' order matters. Several rows send the nonce of `good` and fail, and "correct" still
    // passes, so a failed check must not use the nonce up; "replayed" then needs the success just
    // before it. In "empty nonce", substr(7) cuts off "nonce=&" and the row puts it back, so the
    // signature itself is right and only the empty nonce can be refused.
    const Case cases[] = {
        {"no query", "", config, "Invalid request"},
        {"no sig", "nonce=a1&ts=" + std::to_string(kNow), config, "Invalid request"},
        {"empty nonce", "nonce=&" + signed_query("", kNow).substr(7), config, "Invalid request"},
        {"ts not a number", "nonce=a&ts=12x&sig=00", config, "Invalid request"},
        {"ts too long for a number", "nonce=a&ts=123456789012345678901234567890&sig=00", config,
         "Invalid request"},
        {"ts 11 s old", signed_query("old11", kNow - 11), config, "Invalid request"},
        {"ts 10 s old", signed_query("old10", kNow - 10), config, "ok"},
        {"ts 30 s ahead", signed_query("ahead30", kNow + 30), config, "ok"},
        {"ts 301 s ahead", signed_query("ahead301", kNow + 301), config, "Invalid request"},
        {"upper-case sig", upper, config, "Invalid signature"},
        {"another key", signed_query("other", kNow, std::string(60, 'x')), config, "Invalid signature"},
        {"no config", good, std::nullopt, "Cannot find the tarvex backend host configuration."},
        {"two @", good, kKey + "@" + kOrigin + "@x", "Cannot find the tarvex backend host configuration."},
        {"no @", good, kKey, "Cannot find the tarvex backend host configuration."},
        {"empty key", good, "@" + kOrigin, "Cannot find the tarvex backend host configuration. " + kOrigin},
        {"correct", good, config, "ok"},
        {"replayed", good, config, "Invalid request"},
    };
    for (const Case& c : cases) {
        keys_.set_webhost_config(c.config);
        EXPECT_EQ(answer(request(c.query)), c.expected) << c.what;
    }
}

TEST_F(SignedRequests, SuccessAnswersTheQueryAndANonceServesOneRouteOnce) {
    const std::string query = signed_query("route01", kNow);
    const Json params = checker_.check(request(query), "10.0.0.1", true);
    EXPECT_EQ(params.value("log", ""), "7");
    EXPECT_EQ(params.value("nonce", ""), "route01");
    // The same query on another path is a replay too: the nonce was used up by the first route.
    EXPECT_EQ(answer(request(query, "/schedule/logs")), "Invalid request");
}

TEST_F(SignedRequests, ThirdFailureWithinASecondIsRateLimited) {
    const std::string good = signed_query("limited", kNow);
    std::string bad_sig = signed_query("badsig", kNow, std::string(60, 'x'));
    struct Case {
        const char* what;
        std::function<void()> setup;
        std::string query;
        std::string first;
        std::string limited;
    };
    // Each setup's configuration stays in force for what follows. The last row restores the valid
    // one, which the successes after the loop need.
    const Case cases[] = {
        {"bad request", [] {}, "", "Invalid request", "Too many requests1."},
        {"no config", [this] { keys_.set_webhost_config(std::nullopt); }, good,
         "Cannot find the tarvex backend host configuration.", "Too many requests2."},
        {"no key", [this] { keys_.set_webhost_config("@" + kOrigin); }, good,
         "Cannot find the tarvex backend host configuration. " + kOrigin, "Too many requests."},
        {"bad signature", [this] { keys_.set_webhost_config(kKey + "@" + kOrigin); }, bad_sig,
         "Invalid signature", "Too many requests3."},
    };
    for (const Case& c : cases) {
        clock_ += 100000;  // every window has passed
        c.setup();
        EXPECT_EQ(answer(request(c.query), false), c.first) << c.what;
        EXPECT_EQ(answer(request(c.query), false), c.first) << c.what;
        EXPECT_EQ(answer(request(c.query), false), c.limited) << c.what;
        // Failures are counted per path, so the limit just reached on the first path does not hold
        // here.
        EXPECT_EQ(answer(request(c.query, "/schedule/logs"), false), c.first) << c.what << ": another path";
        EXPECT_EQ(answer(request(c.query), true), c.first) << c.what << ": debug mode counts nothing";
    }
    clock_ += 100000;
    // Each request needs a fresh nonce, or the second would fail as a replay. Five is more than
    // the two failures let through above.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(answer(request(signed_query("fine" + std::to_string(i), kNow)), false), "ok")
            << "successes are not counted";
}

// Requests checked while WEBHOST_CONFIG flips between two keys: each passes
// under the key it was signed with or fails as a wrong signature; none finds
// the configuration missing (run under ThreadSanitizer too).
TEST_F(SignedRequests, ConcurrentConfigChanges) {
    const std::string other_key = std::string(60, 'Z');
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> checkers;
    for (int t = 0; t < 3; ++t) {
        checkers.emplace_back([&, t] {
            for (int i = 0; !stop; ++i) {
                // Unique over threads and rounds, such as "t1n5"; a repeated nonce would answer
                // "Invalid request" and be counted as unexpected.
                const std::string nonce = "t" + std::to_string(t) + "n" + std::to_string(i);
                const std::string result =
                    answer(request(signed_query(nonce, kNow, i % 2 ? kKey : other_key)));
                if (result != "ok" && result != "Invalid signature")
                    ++unexpected;
            }
        });
    }
    for (int i = 0; i < 2000; ++i)
        keys_.set_webhost_config((i % 2 ? kKey : other_key) + "@" + kOrigin);
    stop = true;
    // The threads use the fixture and this function's locals, so they must end before either goes
    // away.
    for (auto& checker : checkers)
        checker.join();
    EXPECT_EQ(unexpected, 0);
}

// The arguments are the nonce, the time it is kept until and the current time. With room for two,
// "a" (until 100) and "b" (until 200) fill the store at 60. At 101 "a" makes room for "c"; at 201
// "b" and "c" have passed as well, so only the new "a" remains.
TEST(NonceStoreTest, ForgetsPassedNoncesAndStaysBounded) {
    NonceStore store(2);
    EXPECT_TRUE(store.remember("a", 100, 50));
    EXPECT_FALSE(store.remember("a", 100, 60));
    EXPECT_TRUE(store.remember("b", 200, 60));
    EXPECT_FALSE(store.remember("c", 200, 60)) << "full of live nonces";
    EXPECT_TRUE(store.remember("c", 200, 101)) << "a's time has passed";
    EXPECT_TRUE(store.remember("a", 300, 201));
    EXPECT_EQ(store.size(), 1u) << "the passed ones are gone";
}

}  // namespace
}  // namespace tarvex
