/*
 * Counts events per key in several fixed windows at once and refuses an event when one of them is
 * full. Both entry points lay the caller's limits over the defaults before locking, then ask
 * full_locked; allows stops there, while rate_limit prunes beforehand and counts afterwards. The
 * functions ending in _locked rely on their caller holding the mutex.
 */
#include "tools/kv_store.h"

#include <chrono>

namespace tarvex {
namespace {

const KVStore::Limits kDefaultLimits = {{1, 2}, {5, 10}, {60, 15}, {900, 25}, {3600, 30}, {86400, 60}};
constexpr double kLongestWindow = 86400;

double steady_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// A count of zero or less leaves the default in place, and a new window length is added: {60: 3,
// 5: 0} gives 3 per 60 seconds and keeps 10 per 5 seconds.
KVStore::Limits with_defaults(const KVStore::Limits& limits) {
    KVStore::Limits table = kDefaultLimits;
    for (const auto& [window, count] : limits) {
        if (count > 0)
            table[window] = count;
    }
    return table;
}

}  // namespace

KVStore::KVStore() : KVStore(steady_seconds) {}

KVStore::KVStore(Clock clock) : clock_(std::move(clock)) {}

bool KVStore::full_locked(const std::string& key, const Limits& table, double now) const {
    for (const auto& [window, largest] : table) {
        auto it = counters_.find(key + ":" + std::to_string(window));
        // No counter yet means no events in this window.
        if (it == counters_.end())
            continue;
        const bool current = now - it->second.window_start < static_cast<double>(window);
        if (current && it->second.count >= largest)
            return true;
    }
    return false;
}

bool KVStore::allows(const std::string& key, const Limits& limits) const {
    const Limits table = with_defaults(limits);
    std::lock_guard lock(mutex_);
    return !full_locked(key, table, clock_());
}

bool KVStore::rate_limit(const std::string& key, const Limits& limits) {
    const Limits table = with_defaults(limits);
    std::lock_guard lock(mutex_);
    const double now = clock_();
    prune_locked(now);
    if (full_locked(key, table, now))
        return false;
    // Reached only after every window had room, so a refused event is counted in none of them.
    for (const auto& [window, largest] : table) {
        Counter& c = counters_[key + ":" + std::to_string(window)];
        // A count of 0 marks a counter that operator[] has just created, whose window must start
        // now.
        if (c.count == 0 || now - c.window_start >= static_cast<double>(window)) {
            c.count = 0;
            c.window_start = now;
        }
        ++c.count;
    }
    return true;
}

std::size_t KVStore::size() const {
    std::lock_guard lock(mutex_);
    return counters_.size();
}

// Counters whose day has passed count as zero anyway; dropping them now and
// then keeps a store that sees many addresses from growing without bound.
void KVStore::prune_locked(double now) {
    if (now < next_prune_)
        return;
    next_prune_ = now + 60;
    for (auto it = counters_.begin(); it != counters_.end();) {
        if (now - it->second.window_start >= kLongestWindow) {
            it = counters_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace tarvex
