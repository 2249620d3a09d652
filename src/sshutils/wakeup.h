#pragma once

namespace tarvex {

// An eventfd that one thread waits on (with poll) and any thread can signal.
// Signals do not queue: several notify() calls before drain() wake the waiter
// once. Any thread may call notify(); fd() and drain() belong to the waiter.
class Wakeup {
  public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    void notify();
    void drain();
    int fd() const { return fd_; }

  private:
    int fd_;
};

}  // namespace tarvex
