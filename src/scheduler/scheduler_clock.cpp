/*
 * Reads the system clock as fractional seconds and hands out one shared instance, built on first
 * use and kept until exit.
 */
#include "scheduler/scheduler_clock.h"

#include <chrono>

namespace tarvex {
namespace {

class SystemClock : public SchedulerClock {
  public:
    double now() const override {
        using namespace std::chrono;
        return duration<double>(system_clock::now().time_since_epoch()).count();
    }
};

}  // namespace

SchedulerClock& SchedulerClock::system() {
    static SystemClock clock;
    return clock;
}

}  // namespace tarvex
