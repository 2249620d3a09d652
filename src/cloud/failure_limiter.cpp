/*
 * Keeps failure counts, attempts in flight and lock times per key, under one mutex. begin() admits
 * an attempt and counts it in flight; fail(), end() or clear() takes it off again, so an admitted
 * attempt that skips them holds its place. The caller passes the time in as `now`.
 */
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
    for (auto it = entries_.begin(); it != entries_.end();) {
        const Entry& entry = it->second;
        // An attempt in flight keeps its entry, as erasing it would lose the count that its ending
        // lowers.
        const bool stale =
            entry.in_flight == 0 && entry.locked_until <= now && now - entry.last >= forget_after_;
        it = stale ? entries_.erase(it) : std::next(it);
    }
}

std::int64_t FailureLimiter::begin(const std::string& key, std::int64_t now) {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= kPruneAt)
        prune_locked(now);
    Entry& entry = entries_[key];
    if (entry.locked_until > now)
        return entry.locked_until - now;
    if (entry.failures > 0 && now - entry.last >= forget_after_)
        entry.failures = 0;
    // After the free failures, one attempt at a time between locks.
    const std::size_t left = entry.failures < free_failures_ ? free_failures_ - entry.failures : 1;
    // With 5 free failures and 3 used, two attempts may be in flight and a third gets kBusy.
    if (entry.in_flight >= left)
        return kBusy;
    ++entry.in_flight;
    return 0;
}

void FailureLimiter::fail(const std::string& key, std::int64_t now) {
    std::lock_guard lock(mutex_);
    Entry& entry = entries_[key];
    if (entry.in_flight > 0)
        --entry.in_flight;
    ++entry.failures;
    entry.last = now;
    // With 5 free failures and a first lock of 60 s, the fifth failure locks for 60 s and the
    // seventh for 240 s, if max_lock_ allows.
    if (entry.failures >= free_failures_) {
        // 2^extra, without overflowing for a key that failed very often.
        const std::size_t extra = std::min<std::size_t>(entry.failures - free_failures_, 40);
        entry.locked_until = now + std::min(max_lock_, first_lock_ << extra);
    }
}

void FailureLimiter::end_locked(const std::string& key, bool forget) {
    auto found = entries_.find(key);
    if (found == entries_.end())
        return;
    Entry& entry = found->second;
    if (entry.in_flight > 0)
        --entry.in_flight;
    if (forget) {
        entry.failures = 0;
        entry.locked_until = 0;
    }
    // Earlier failures keep the entry, so end() alone does not reset the count.
    if (entry.in_flight == 0 && entry.failures == 0 && entry.locked_until == 0)
        entries_.erase(found);
}

void FailureLimiter::end(const std::string& key) {
    std::lock_guard lock(mutex_);
    end_locked(key, false);
}

void FailureLimiter::clear(const std::string& key) {
    std::lock_guard lock(mutex_);
    end_locked(key, true);
}

}  // namespace tarvex
