#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "scheduler/scheduler_clock.h"

namespace tarvex {

// The timed runner of a web host: an event queue ordered by due time, then
// priority (lower first), then order of entry; a runner thread that fires due
// one-time events itself and hands interval runs to a fixed pool of worker
// threads. Due times come from an injectable clock; the runner thread checks
// the queue at least every `tick` of real time and at once after wake().
//
// Threads: any thread may queue events, call wake(), stop() and the
// accessors. start() once, from the owner. The destructor stops and joins
// every thread, so it waits for runs in progress; stop() itself never waits.
// lock_ guards the queue, the pool's jobs and the set of interval items with
// a run in progress; no run executes under it.
class ScheduledTaskRunner {
  public:
    using Action = std::function<void()>;

    static constexpr std::size_t kDefaultWorkers = 4;

    explicit ScheduledTaskRunner(SchedulerClock& clock = SchedulerClock::system(),
                                 std::size_t workers = kDefaultWorkers, double tick = 0.1);
    ~ScheduledTaskRunner();

    ScheduledTaskRunner(const ScheduledTaskRunner&) = delete;
    ScheduledTaskRunner& operator=(const ScheduledTaskRunner&) = delete;

    void start();
    // Cancels every queued event and every run handed to the pool that has
    // not started; runs already started go on to their end, then the threads
    // end. Does not wait.
    void stop();
    bool running() const;

    // Queues `action` due `delay` seconds from now; the runner thread runs it.
    // Returns the due time.
    double schedule_one_time_task(double delay, int priority, Action action);
    // Queues a repeating run of `action` on the worker pool (see the .cpp).
    // `key` names the item: a run is skipped, with a log line, while the
    // previous run of the same key is still going. Returns the first due time.
    double schedule_interval_task(double start_time, double interval, double end_time, Action action,
                                  std::string key);

    // Makes the runner thread look at the queue now (after a test clock moved).
    void wake();

    // For tests and reports: queued events, runs in progress (runner thread
    // and pool), and whether every thread has ended after stop().
    std::size_t queued() const;
    // The due time of the first queued event, or 0 when none is queued.
    double next_due() const;
    std::size_t active_runs() const;
    bool finished() const;

  private:
    struct Event {
        double due;
        int priority;
        std::uint64_t seq;
        Action action;
        bool operator<(const Event& other) const {
            return std::tie(due, priority, seq) < std::tie(other.due, other.priority, other.seq);
        }
    };

    void run();
    void work();
    void queue_locked(double due, int priority, Action action);
    void interval_step(double interval, double end_time, Action action, const std::string& key);

    SchedulerClock& clock_;
    const std::size_t worker_count_;
    const double tick_;

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::multiset<Event> queue_;    // guarded by lock_
    std::deque<Action> jobs_;       // guarded by lock_: interval runs not yet started
    std::set<std::string> busy_;    // guarded by lock_: interval items with a run going
    std::uint64_t seq_ = 0;         // guarded by lock_
    std::size_t active_ = 0;        // guarded by lock_
    std::size_t live_threads_ = 0;  // guarded by lock_
    bool running_ = false;          // guarded by lock_
    bool started_ = false;          // guarded by lock_

    std::thread thread_;
    std::vector<std::thread> workers_;
};

}  // namespace tarvex
