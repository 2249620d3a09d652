#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tools/thread_cache.h"

namespace tarvex {
namespace {

// The value the restart runs with: the cache off, other settings kept, and a
// size set by whoever started us left alone.
TEST(ThreadCache, TunablesTurnTheCacheOffAndKeepOtherSettings) {
    const struct {
        const char* current;
        std::optional<std::string> expected;
    } cases[] = {
        {nullptr, "glibc.malloc.tcache_count=0"},
        {"", "glibc.malloc.tcache_count=0"},
        {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:glibc.malloc.tcache_count=0"},
        {"glibc.malloc.tcache_count=3", std::nullopt},
        {"glibc.malloc.arena_max=2:glibc.malloc.tcache_count=0", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tunables_without_thread_cache(c.current), c.expected)
            << (c.current ? c.current : "(unset)");
}

}  // namespace
}  // namespace tarvex
