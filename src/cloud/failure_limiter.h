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
// A failure is counted before the attempt is checked (charge()), and taken
// back when the attempt did not fail (refund()): so any number of attempts at
// once get at most `free_failures` checks before the lock, rather than all
// passing a look that came before any of them was counted. Any thread.
class FailureLimiter {
  public:
    FailureLimiter(std::size_t free_failures, std::int64_t first_lock, std::int64_t max_lock,
                   std::int64_t forget_after);

    // 0: one failure is counted for `key` and the attempt may go on. Else the
    // key is locked; nothing is counted and the result is the seconds left.
    std::int64_t charge(const std::string& key, std::int64_t now);
    // The charged attempt did not fail (it succeeded, or was never checked).
    void refund(const std::string& key);
    // Forgets every failure of the key (after a success).
    void clear(const std::string& key);

  private:
    struct Entry {
        std::size_t failures = 0;
        std::int64_t locked_until = 0;
        std::int64_t last = 0;
    };

    void prune_locked(std::int64_t now);

    const std::size_t free_failures_;
    const std::int64_t first_lock_;
    const std::int64_t max_lock_;
    const std::int64_t forget_after_;
    std::mutex mutex_;  // guards entries_
    std::map<std::string, Entry> entries_;
};

}  // namespace tarvex
