#include "cloud/failure_limiter.h"

#include <algorithm>

namespace tarvex {
namespace {

// Bounded memory under a flood of distinct keys: stale keys are forgotten
// once there are this many.
constexpr std::size_t kPruneAt = 100000;

}  // namespace

FailureLimiter::FailureLimiter(std::size_t free_failures, std::int64_t first_lock, std::int64_t max_lock,
                               std::int64_t forget_after)
    : free_failures_(std::max<std::size_t>(free_failures, 1)),
      first_lock_(first_lock),
      max_lock_(max_lock),
      forget_after_(forget_after) {}

void FailureLimiter::prune_locked(std::int64_t now) {
    for (auto it = entries_.begin(); it != entries_.end();)
        it = it->second.locked_until <= now && now - it->second.last >= forget_after_ ? entries_.erase(it)
                                                                                      : std::next(it);
}

std::int64_t FailureLimiter::charge(const std::string& key, std::int64_t now) {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= kPruneAt)
        prune_locked(now);
    Entry& entry = entries_[key];
    if (entry.locked_until > now)
        return entry.locked_until - now;
    if (entry.failures > 0 && now - entry.last >= forget_after_)
        entry = Entry{};
    ++entry.failures;
    entry.last = now;
    if (entry.failures >= free_failures_) {
        // 2^extra, without overflowing for a key that failed very often.
        const std::size_t extra = std::min<std::size_t>(entry.failures - free_failures_, 40);
        entry.locked_until = now + std::min(max_lock_, first_lock_ << extra);
    }
    return 0;
}

void FailureLimiter::refund(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end() || found->second.failures == 0)
        return;
    Entry& entry = found->second;
    // The lock this attempt set (if any) goes with it.
    if (entry.failures-- >= free_failures_ && entry.failures < free_failures_)
        entry.locked_until = 0;
    if (entry.failures == 0 && entry.locked_until == 0)
        entries_.erase(found);
}

void FailureLimiter::clear(const std::string& key) {
    std::lock_guard lock(mutex_);
    entries_.erase(key);
}

}  // namespace tarvex
