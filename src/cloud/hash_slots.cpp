/*
 * Counts running holders under one mutex: take() raises the count, and the Slot it returns lowers
 * it through release() when destroyed, waking one waiter.
 */
#include "cloud/hash_slots.h"

#include <algorithm>

namespace tarvex {

HashSlots::Slot::~Slot() {
    if (owner_)
        owner_->release();
}

HashSlots::HashSlots(std::size_t running, std::size_t waiting, std::chrono::milliseconds max_wait)
    : running_limit_(std::max<std::size_t>(running, 1)), waiting_limit_(waiting), max_wait_(max_wait) {}

std::optional<HashSlots::Slot> HashSlots::take() {
    std::unique_lock lock(mutex_);
    if (running_ >= running_limit_) {
        if (waiting_ >= waiting_limit_)
            return std::nullopt;
        ++waiting_;
        // The condition is checked again on waking, since a newcomer may have taken the freed slot
        // first.
        const bool freed = freed_.wait_for(lock, max_wait_, [this] { return running_ < running_limit_; });
        --waiting_;
        if (!freed)
            return std::nullopt;
    }
    ++running_;
    return std::optional<Slot>(std::in_place, *this);
}

void HashSlots::release() {
    {
        std::lock_guard lock(mutex_);
        --running_;
    }
    freed_.notify_one();
}

}  // namespace tarvex
