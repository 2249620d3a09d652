#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tarvex {

// A first-in first-out lock: threads get it in the order in which they asked
// for it, so a thread that takes it in a tight loop (a transfer, the read
// loop) cannot starve another. Any thread may call lock() and unlock(); it is
// not recursive.
class FairMutex {
  public:
    FairMutex() = default;
    FairMutex(const FairMutex&) = delete;
    FairMutex& operator=(const FairMutex&) = delete;

    void lock();
    void unlock();

  private:
    std::mutex mu_;
    std::condition_variable turn_;
    std::uint64_t next_ticket_ = 0;  // guarded by mu_
    std::uint64_t serving_ = 0;      // guarded by mu_
};

}  // namespace tarvex
