/*
 * Keeps a queue of failure times per key and drops those that have left the window whenever a key
 * is looked at. One mutex covers lookup, recording and clearing.
 */
#include "cloud/failure_limiter.h"

namespace tarvex {

void FailureLimiter::prune_locked(std::deque<std::int64_t>& times, std::int64_t now) const {
    // Stops at the first recent time, so it relies on times being appended oldest first. With a
    // window of 600, a failure at 1000 still counts at 1599 and is dropped at 1600.
    while (!times.empty() && times.front() <= now - window_)
        times.pop_front();
}

bool FailureLimiter::blocked(const std::string& key, std::int64_t now) {
    std::lock_guard lock(mutex_);
    auto found = failures_.find(key);
    if (found == failures_.end())
        return false;
    prune_locked(found->second, now);
    // A key with nothing left in the window gives its map entry back.
    if (found->second.empty()) {
        failures_.erase(found);
        return false;
    }
    return found->second.size() >= limit_;
}

void FailureLimiter::record(const std::string& key, std::int64_t now) {
    std::lock_guard lock(mutex_);
    // Bounded memory under a flood of distinct keys: forget stale ones.
    if (failures_.size() > 100000) {
        for (auto it = failures_.begin(); it != failures_.end();) {
            prune_locked(it->second, now);
            it = it->second.empty() ? failures_.erase(it) : std::next(it);
        }
    }
    auto& times = failures_[key];
    prune_locked(times, now);
    times.push_back(now);
}

void FailureLimiter::clear(const std::string& key) {
    std::lock_guard lock(mutex_);
    failures_.erase(key);
}

}  // namespace tarvex
