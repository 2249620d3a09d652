/*
 * Hands out tickets in lock() and serves them in order; unlock() wakes all waiters because only
 * one holds the next ticket.
 */
#include "sshutils/fair_mutex.h"

namespace tarvex {

void FairMutex::lock() {
    std::unique_lock lk(mu_);
    const std::uint64_t ticket = next_ticket_++;
    turn_.wait(lk, [&] { return serving_ == ticket; });
}

void FairMutex::unlock() {
    {
        std::lock_guard lk(mu_);
        ++serving_;
    }
    turn_.notify_all();
}

}  // namespace tarvex
