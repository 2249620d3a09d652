/*
 * Runs actions at their due times. run(), on one thread, takes the first event of queue_ once it
 * is due and calls it; for an interval that is interval_step(), which puts the real action in
 * jobs_ for the work() threads and queues its own successor. One lock guards the shared state and
 * is released while actions run; changed_ wakes both kinds of thread, so it notifies all.
 */
#include "scheduler/scheduled_task_runner.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

#include "tools/log.h"

namespace tarvex {

ScheduledTaskRunner::ScheduledTaskRunner(SchedulerClock& clock, std::size_t workers, double tick)
    : clock_(clock), worker_count_(std::max<std::size_t>(1, workers)), tick_(tick) {}

ScheduledTaskRunner::~ScheduledTaskRunner() {
    // stop() only signals; the joins wait for the actions in progress, so the destructor must not
    // run on one of these threads.
    stop();
    if (thread_.joinable())
        thread_.join();
    for (auto& worker : workers_)
        worker.join();
}

void ScheduledTaskRunner::start() {
    std::lock_guard lock(lock_);
    // stop() does not reset started_, so a stopped runner cannot be started again.
    if (started_)
        return;
    started_ = true;
    running_ = true;
    live_threads_ = 1 + worker_count_;
    thread_ = std::thread([this] { run(); });
    for (std::size_t i = 0; i < worker_count_; ++i)
        workers_.emplace_back([this] { work(); });
}

void ScheduledTaskRunner::stop() {
    {
        std::lock_guard lock(lock_);
        running_ = false;
        queue_.clear();
        jobs_.clear();
    }
    changed_.notify_all();
}

bool ScheduledTaskRunner::running() const {
    std::lock_guard lock(lock_);
    return running_;
}

void ScheduledTaskRunner::wake() {
    changed_.notify_all();
}

std::size_t ScheduledTaskRunner::queued() const {
    std::lock_guard lock(lock_);
    return queue_.size();
}

double ScheduledTaskRunner::next_due() const {
    std::lock_guard lock(lock_);
    return queue_.empty() ? 0 : queue_.begin()->due;
}

std::size_t ScheduledTaskRunner::active_runs() const {
    std::lock_guard lock(lock_);
    return active_;
}

bool ScheduledTaskRunner::finished() const {
    std::lock_guard lock(lock_);
    return started_ && live_threads_ == 0;
}

void ScheduledTaskRunner::queue_locked(double due, int priority, Action action) {
    queue_.insert(Event{due, priority, seq_++, std::move(action)});
}

// The action runs on the timing thread, not in the pool, so a long one holds up the events behind
// it.
double ScheduledTaskRunner::schedule_one_time_task(double delay, int priority, Action action) {
    const double due = clock_.now() + delay;
    {
        std::lock_guard lock(lock_);
        queue_locked(due, priority, std::move(action));
    }
    changed_.notify_all();
    return due;
}

// The first run falls on the grid start + k * interval, the first point after
// now when the start has passed. Each later run is queued `interval` after
// the previous one was handed to the pool, while before the end (0: none);
// the end is not tested for the first run.
double ScheduledTaskRunner::schedule_interval_task(double start_time, double interval, double end_time,
                                                   Action action, std::string key) {
    // With start 100, interval 60 and now 250, floor(150 / 60) + 1 = 3 steps give 280. At now =
    // 220, itself a grid point, the result is 280 too; a start equal to now is left alone.
    const double now = clock_.now();
    if (start_time < now)
        start_time += (std::floor((now - start_time) / interval) + 1) * interval;
    {
        std::lock_guard lock(lock_);
        queue_locked(start_time, 1,
                     [this, interval, end_time, action = std::move(action), key = std::move(key)] {
                         interval_step(interval, end_time, action, key);
                     });
    }
    changed_.notify_all();
    return start_time;
}

void ScheduledTaskRunner::interval_step(double interval, double end_time, Action action,
                                        const std::string& key) {
    const double now = clock_.now();
    bool skipped = false;
    {
        std::lock_guard lock(lock_);
        if (!running_)
            return;
        // A key is busy from the moment its job is queued, not just while it runs. With interval
        // 60 and an action lasting from 0 to 150, the steps at 60 and 120 are skipped and the one
        // at 180 runs.
        if (busy_.contains(key)) {
            skipped = true;
        } else {
            busy_.insert(key);
            jobs_.push_back([this, action, key] {
                try {
                    action();
                } catch (const std::exception& e) {
                    TX_LOG_ERROR("interval run", key, std::string(e.what()));
                }
                std::lock_guard done(lock_);
                busy_.erase(key);
            });
        }
        const double next = now + interval;
        // The end is exclusive: at now = 1000 with interval 60, an end of 1060 allows no further
        // run.
        if (end_time <= 0 || next < end_time)
            queue_locked(next, 1, [this, interval, end_time, action, key] {
                interval_step(interval, end_time, action, key);
            });
    }
    changed_.notify_all();
    if (skipped)
        TX_LOG_INFO("Skipped an interval run: the previous run is still going", key);
}

void ScheduledTaskRunner::run() {
    std::unique_lock lock(lock_);
    while (running_) {
        const double now = clock_.now();
        if (!queue_.empty() && queue_.begin()->due <= now) {
            // Taking the event out of the set keeps its action alive while unlocked, even when
            // stop() clears the queue.
            auto node = queue_.extract(queue_.begin());
            ++active_;
            lock.unlock();
            try {
                node.value().action();
            } catch (const std::exception& e) {
                TX_LOG_ERROR("scheduled run", std::string(e.what()));
            }
            lock.lock();
            --active_;
            continue;
        }
        // Sleeps until the next event but at most one tick, so a jump of the clock is noticed even
        // without wake(). tick_ must be at least 0.001, as std::clamp needs ordered bounds.
        double wait = tick_;
        if (!queue_.empty())
            wait = std::clamp(queue_.begin()->due - now, 0.001, tick_);
        changed_.wait_for(lock, std::chrono::duration<double>(wait));
    }
    --live_threads_;
}

void ScheduledTaskRunner::work() {
    std::unique_lock lock(lock_);
    while (true) {
        changed_.wait(lock, [this] { return !running_ || !jobs_.empty(); });
        if (!running_)
            break;
        Action job = std::move(jobs_.front());
        jobs_.pop_front();
        ++active_;
        lock.unlock();
        // Jobs from interval_step() take lock_ themselves to free their key, so it must be
        // released here. They also catch std::exception, which is why this call has no handler.
        job();
        lock.lock();
        --active_;
    }
    --live_threads_;
}

}  // namespace tarvex
