#pragma once

#include <atomic>

namespace tarvex {

// Wall-clock time for the scheduler, in seconds since the Unix epoch. The
// program uses the system clock; unit tests use ManualClock so that an
// hour-long interval passes in milliseconds. Any thread may call now().
class SchedulerClock {
  public:
    virtual ~SchedulerClock() = default;
    virtual double now() const = 0;

    // The process's real clock.
    static SchedulerClock& system();
};

// A clock that moves only when told. Any thread may call any member.
class ManualClock : public SchedulerClock {
  public:
    explicit ManualClock(double start) : now_(start) {}
    double now() const override { return now_.load(); }
    void set(double t) { now_.store(t); }
    void advance(double seconds) { now_.store(now_.load() + seconds); }

  private:
    std::atomic<double> now_;
};

}  // namespace tarvex
