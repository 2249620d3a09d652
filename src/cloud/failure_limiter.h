#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace tarvex {

// Counts failed sign-ins per key (an address, an account) in a sliding
// window; a key with `limit` failures in the window is blocked until the
// oldest falls out. Any thread.
class FailureLimiter {
  public:
    FailureLimiter(std::size_t limit, std::int64_t window_seconds) : limit_(limit), window_(window_seconds) {}

    bool blocked(const std::string& key, std::int64_t now);
    void record(const std::string& key, std::int64_t now);
    void clear(const std::string& key);

  private:
    void prune_locked(std::deque<std::int64_t>& times, std::int64_t now) const;

    const std::size_t limit_;
    const std::int64_t window_;
    std::mutex mutex_;  // guards failures_
    std::map<std::string, std::deque<std::int64_t>> failures_;
};

}  // namespace tarvex
