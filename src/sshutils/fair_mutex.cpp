#include "sshutils/fair_mutex.h"

namespace tarvex {

void FairMutex::lock() {
    std::unique_lock lk(mu_);
    if (!held_ && waiters_.empty()) {
        held_ = true;
        return;
    }
    Waiter self;
    waiters_.push_back(&self);
    self.turn.wait(lk, [&] { return self.granted; });
}

void FairMutex::unlock() {
    std::lock_guard lk(mu_);
    if (waiters_.empty()) {
        held_ = false;
        return;
    }
    // The lock passes straight to the next waiter (held_ stays true). The
    // notify happens under mu_: once it sees `granted` the waiter returns
    // and its Waiter is gone.
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    next->turn.notify_one();
}

}  // namespace tarvex
