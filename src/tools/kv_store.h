#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace tarvex {

// The counters of the request-rate limiter: name -> (count, start of window).
// Any thread may call rate_limit() on one store; the store's lock makes each
// check-and-count one step. The clock is injectable so tests take no wall time.
class KVStore {
  public:
    using Clock = std::function<double()>;  // seconds, monotonic

    KVStore();
    explicit KVStore(Clock clock);

    KVStore(const KVStore&) = delete;
    KVStore& operator=(const KVStore&) = delete;

    // Window length in seconds -> largest number of counted events.
    using Limits = std::map<long, long>;

    // True when one more event under `key` is allowed (and counts it in every
    // window); false, changing nothing, when any window is full. Windows
    // missing from `limits`, or given as 0, take the default table.
    bool rate_limit(const std::string& key, const Limits& limits = {});
    // True when rate_limit() would allow one more event now; counts nothing.
    // For a caller that must refuse before doing costly work and counts only
    // the work's failures.
    bool allows(const std::string& key, const Limits& limits = {}) const;

    std::size_t size() const;

  private:
    struct Counter {
        long count = 0;
        double window_start = 0;
    };

    void prune_locked(double now);
    bool full_locked(const std::string& key, const Limits& table, double now) const;

    Clock clock_;
    mutable std::mutex mutex_;  // guards counters_ and next_prune_
    std::map<std::string, Counter> counters_;
    double next_prune_ = 0;
};

// The design's free-function form: rate_limit(kvobj, ip, limits).
inline bool rate_limit(KVStore& kvobj, const std::string& ip, const KVStore::Limits& limits = {}) {
    return kvobj.rate_limit(ip, limits);
}

}  // namespace tarvex
