#include <gtest/gtest.h>

#include "tools/kv_store.h"

namespace tarvex {
namespace {

// A store on a hand-moved clock: the windows pass without waiting.
struct ManualClockStore {
    double now = 1000;
    KVStore store{[this] { return now; }};
};

TEST(RateLimit, TwoPerSecond) {
    ManualClockStore s;
    EXPECT_TRUE(rate_limit(s.store, "10.0.0.5/api/signout"));
    EXPECT_TRUE(rate_limit(s.store, "10.0.0.5/api/signout"));
    EXPECT_FALSE(rate_limit(s.store, "10.0.0.5/api/signout"));
    // Other keys count apart.
    EXPECT_TRUE(rate_limit(s.store, "10.0.0.6/api/signout"));
    s.now += 1.0;
    EXPECT_TRUE(rate_limit(s.store, "10.0.0.5/api/signout"));
}

TEST(RateLimit, RefusedEventsAreNotCounted) {
    ManualClockStore s;
    // Hammer within one second: only two count.
    int allowed = 0;
    for (int i = 0; i < 50; ++i)
        allowed += rate_limit(s.store, "k");
    EXPECT_EQ(allowed, 2);
    // Ten allowed within five seconds, the eleventh refused.
    ManualClockStore t;
    allowed = 0;
    for (int second = 0; second < 5; ++second) {
        for (int i = 0; i < 3; ++i)
            allowed += rate_limit(t.store, "k");
        t.now += 1.0;
    }
    EXPECT_EQ(allowed, 10);
}

TEST(RateLimit, LongerWindows) {
    struct Case {
        double step;   // seconds between attempts: slow enough for every shorter window
        int attempts;  // all within the one window under test
        int expected;  // allowed ones
    };
    for (const Case& c : {Case{1.0, 59, 15}, Case{5.0, 179, 25}, Case{40.0, 89, 30}, Case{121.0, 700, 60}}) {
        ManualClockStore s;
        int allowed = 0;
        for (int i = 0; i < c.attempts; ++i) {
            allowed += rate_limit(s.store, "k");
            s.now += c.step;
        }
        EXPECT_EQ(allowed, c.expected) << "step " << c.step;
    }
}

TEST(RateLimit, DayWindowRecovers) {
    ManualClockStore d;
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(rate_limit(d.store, "k")) << i;
        d.now += 121;
    }
    EXPECT_FALSE(rate_limit(d.store, "k"));
    d.now += 86400;
    EXPECT_TRUE(rate_limit(d.store, "k"));
}

TEST(RateLimit, CallerLimitsOverrideAndZeroMeansDefault) {
    ManualClockStore s;
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(rate_limit(s.store, "k", {{1, 5}, {5, 100}, {60, 100}}));
    EXPECT_FALSE(rate_limit(s.store, "k", {{1, 5}, {5, 100}, {60, 100}}));
    ManualClockStore z;
    EXPECT_TRUE(rate_limit(z.store, "k", {{1, 0}}));
    EXPECT_TRUE(rate_limit(z.store, "k", {{1, 0}}));
    EXPECT_FALSE(rate_limit(z.store, "k", {{1, 0}}));
}

TEST(RateLimit, OldCountersArePruned) {
    ManualClockStore s;
    for (int i = 0; i < 100; ++i)
        rate_limit(s.store, "addr" + std::to_string(i));
    EXPECT_EQ(s.store.size(), 600u);
    s.now += 86400 + 61;
    rate_limit(s.store, "fresh");
    EXPECT_EQ(s.store.size(), 6u);
}

}  // namespace
}  // namespace tarvex
