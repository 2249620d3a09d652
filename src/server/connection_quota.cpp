/*
 * Counts open connections per address under one lock; each successful try_take needs one release.
 */
#include "server/connection_quota.h"

namespace tarvex {

bool ConnectionQuota::try_take(const std::string& address, std::size_t cap) {
    std::lock_guard lock(mutex_);
    std::size_t& count = open_[address];
    if (count >= cap) {
        // With a cap of 0, the lookup above has just created an entry; erasing it keeps only
        // addresses with open connections in the map.
        if (count == 0)
            open_.erase(address);
        return false;
    }
    ++count;
    return true;
}

void ConnectionQuota::release(const std::string& address) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(address);
    if (it == open_.end())
        return;
    if (--it->second == 0)
        open_.erase(it);
}

std::size_t ConnectionQuota::open_count(const std::string& address) const {
    std::lock_guard lock(mutex_);
    auto it = open_.find(address);
    return it == open_.end() ? 0 : it->second;
}

}  // namespace tarvex
