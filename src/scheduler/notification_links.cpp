/*
 * Keeps a bounded table from signature to log id: links_ answers the lookups, and order_ holds the
 * same keys by age to tell which one to drop.
 */
#include "scheduler/notification_links.h"

namespace tarvex {

void NotificationLinks::remember(const std::string& signature, const nlohmann::ordered_json& mid) {
    std::lock_guard lock(mutex_);
    auto [it, added] = links_.insert_or_assign(signature, mid);
    // A known signature gets the new id but keeps its place in order_, so no key stands there
    // twice.
    if (!added)
        return;
    order_.push_back(signature);
    while (order_.size() > capacity_) {
        links_.erase(order_.front());
        order_.pop_front();
    }
}

std::optional<nlohmann::ordered_json> NotificationLinks::find(const std::string& signature) const {
    std::lock_guard lock(mutex_);
    auto it = links_.find(signature);
    if (it == links_.end())
        return std::nullopt;
    return it->second;
}

std::size_t NotificationLinks::size() const {
    std::lock_guard lock(mutex_);
    return links_.size();
}

NotificationLinks& noti_cache() {
    static NotificationLinks links;
    return links;
}

}  // namespace tarvex
