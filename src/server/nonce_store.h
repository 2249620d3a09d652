#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace tarvex {

// The nonces of accepted signed requests, each kept until its request's
// time stamp has left the acceptance window, so that a captured request
// cannot be replayed on any signed route. Bounded: only correctly signed
// requests reach it, and once it holds `capacity` live nonces it refuses
// new ones rather than grow.
//
// Threads: any thread; one lock makes each check-and-remember one step.
class NonceStore {
  public:
    explicit NonceStore(std::size_t capacity = 100000);

    // Remembers `nonce` until `expires` (Unix seconds) and answers true;
    // false when it is remembered already or the store is full. Nonces whose
    // time has passed by `now` are forgotten first.
    bool remember(const std::string& nonce, long long expires, long long now);

    std::size_t size() const;

  private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;                 // guards expiry_
    std::map<std::string, long long> expiry_;  // nonce -> Unix second after which it is forgotten
};

}  // namespace tarvex
