#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace tarvex {

// Open long-lived connections per client address, held against a cap, so
// that one address cannot pin the server's threads.
//
// Threads: any; the lock is held only while a count changes.
class ConnectionQuota {
  public:
    // Counts one more connection from `address` unless it has `cap` open;
    // false when it has.
    bool try_take(const std::string& address, std::size_t cap);
    // The connection counted by a successful try_take has ended.
    void release(const std::string& address);
    std::size_t open_count(const std::string& address) const;

  private:
    mutable std::mutex mutex_;  // guards open_
    std::map<std::string, std::size_t> open_;
};

}  // namespace tarvex
