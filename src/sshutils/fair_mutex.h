#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

namespace tarvex {

// A first-in first-out lock: threads get it in the order in which they asked
// for it, so a thread that takes it in a tight loop (a transfer, the read
// loop) cannot starve another. unlock() hands the lock to the longest waiter
// and wakes that one thread only (a broadcast would wake every waiter to
// find that it is not its turn); with nobody waiting it wakes nobody. Any
// thread may call lock() and unlock(); it is not recursive.
class FairMutex {
  public:
    FairMutex() = default;
    FairMutex(const FairMutex&) = delete;
    FairMutex& operator=(const FairMutex&) = delete;

    void lock();
    void unlock();

  private:
    // On the stack of the thread waiting in lock().
    struct Waiter {
        std::condition_variable turn;
        bool granted = false;
    };

    std::mutex mu_;
    bool held_ = false;            // guarded by mu_
    std::deque<Waiter*> waiters_;  // guarded by mu_, longest waiting first
};

}  // namespace tarvex
