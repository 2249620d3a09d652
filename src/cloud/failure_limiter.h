#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace tarvex {

// Counts failed attempts per key (an account at an address, an address) and
// backs off exponentially: the first `free_failures` failures in a row cost
// nothing; the one that reaches that count and each one after it lock the key,
// for `first_lock` seconds, doubled with each further failure up to
// `max_lock`. A key with no failure for `forget_after` seconds starts afresh.
//
// An attempt is admitted by begin() before it is checked and ends with
// fail(), end() or clear(). Attempts in flight count against the failures
// left, so any number of attempts at once get at most `free_failures`
// checks before the lock, rather than all passing a look made before any of
// them had failed. Any thread.
class FailureLimiter {
  public:
    // begin(): as many attempts are in flight as the key has failures left.
    static constexpr std::int64_t kBusy = -1;

    FailureLimiter(std::size_t free_failures, std::int64_t first_lock, std::int64_t max_lock,
                   std::int64_t forget_after);

    // 0: the attempt may go on. kBusy: try again in a moment. Else the key is
    // locked and the result is the seconds left. Only an admitted attempt is
    // ended.
    std::int64_t begin(const std::string& key, std::int64_t now);
    // The attempt failed: one more failure, and perhaps a lock.
    void fail(const std::string& key, std::int64_t now);
    // The attempt ended without failing (it succeeded, or was never checked).
    void end(const std::string& key);
    // The attempt succeeded and the key's failures are forgotten.
    void clear(const std::string& key);

  private:
    struct Entry {
        std::size_t failures = 0;
        std::size_t in_flight = 0;
        std::int64_t locked_until = 0;
        std::int64_t last = 0;
    };

    void prune_locked(std::int64_t now);
    void end_locked(const std::string& key, bool forget);

    const std::size_t free_failures_;
    const std::int64_t first_lock_;
    const std::int64_t max_lock_;
    const std::int64_t forget_after_;
    std::mutex mutex_;  // guards entries_
    std::map<std::string, Entry> entries_;
};

}  // namespace tarvex
