/*
 * Keeps nonces with their expiry in a map under one mutex, sweeping out expired entries only when
 * the map is full.
 */
#include "server/nonce_store.h"

namespace tarvex {

NonceStore::NonceStore(std::size_t capacity) : capacity_(capacity) {}

bool NonceStore::remember(const std::string& nonce, long long expires, long long now) {
    std::lock_guard lock(mutex_);
    auto found = expiry_.find(nonce);
    // An entry whose expiry equals `now` is still live; an older one no longer blocks its nonce.
    if (found != expiry_.end() && found->second >= now)
        return false;
    if (expiry_.size() >= capacity_) {
        for (auto it = expiry_.begin(); it != expiry_.end();)
            it = it->second < now ? expiry_.erase(it) : std::next(it);
        if (expiry_.size() >= capacity_)
            return false;
    }
    expiry_[nonce] = expires;
    return true;
}

std::size_t NonceStore::size() const {
    std::lock_guard lock(mutex_);
    return expiry_.size();
}

}  // namespace tarvex
