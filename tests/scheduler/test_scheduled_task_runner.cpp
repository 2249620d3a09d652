#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scheduler/scheduled_task_runner.h"

namespace tarvex {
namespace {

// 2026-12-15 10:00:00 UTC and its hours.
constexpr double kTen = 1797328800;
constexpr double kHour = 3600;

// Polls `done` for up to ten seconds of real time, waking the runner after
// each clock change; returns the final value.
template <class F>
bool eventually(ScheduledTaskRunner& runner, F done) {
    for (int i = 0; i < 1000 && !done(); ++i) {
        runner.wake();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// Records what ran, in order, from any thread.
struct Record {
    std::mutex mutex;
    std::vector<std::string> names;
    void add(std::string name) {
        std::lock_guard lock(mutex);
        names.push_back(std::move(name));
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return names.size();
    }
    std::vector<std::string> copy() {
        std::lock_guard lock(mutex);
        return names;
    }
};

TEST(ScheduledTaskRunner, IntervalFirstRunIsTheNextGridPointAfterNow) {
    struct Case {
        double start, now, interval, expected;
    };
    const Case cases[] = {
        {kTen, kTen + 2.5 * kHour, kHour, kTen + 3 * kHour},  // set up at 12:30 for 10:00 hourly: 13:00
        {kTen, kTen + 3 * kHour, kHour, kTen + 4 * kHour},    // exactly on a point: the next one
        {kTen + kHour, kTen, kHour, kTen + kHour},            // future start stays
        {kTen, kTen + 10, 7, kTen + 14},
    };
    for (const auto& c : cases) {
        ManualClock clock(c.now);
        ScheduledTaskRunner runner(clock);
        EXPECT_DOUBLE_EQ(runner.schedule_interval_task(
                             c.start, c.interval, 0, [] {}, "x"),
                         c.expected);
    }
}

TEST(ScheduledTaskRunner, IntervalRunsRepeatUntilTheEndAndAPastEndRunsOnce) {
    ManualClock clock(kTen + 2.5 * kHour);
    ScheduledTaskRunner runner(clock, 4, 0.01);
    std::atomic<int> endless{0}, past_end{0}, bounded{0};
    runner.schedule_interval_task(
        kTen, kHour, 0, [&] { ++endless; }, "endless");
    runner.schedule_interval_task(
        kTen, kHour, kTen + kHour, [&] { ++past_end; }, "past");
    runner.schedule_interval_task(
        kTen, kHour, kTen + 5 * kHour, [&] { ++bounded; }, "bounded");
    runner.start();
    for (int hour = 1; hour <= 4; ++hour) {
        clock.set(kTen + (2.5 + hour) * kHour);  // 13:30, 14:30, ...
        // Also wait for the runs to end: a run counts before its end is
        // recorded, and the next hour's run is skipped while one still goes.
        ASSERT_TRUE(eventually(runner, [&] {
            return endless.load() == hour && runner.next_due() > clock.now() && runner.active_runs() == 0;
        })) << hour;
    }
    // bounded (end 15:00): the 13:30 run queues 14:30; the 14:30 run would queue 15:30, past the end.
    EXPECT_TRUE(eventually(runner, [&] { return bounded.load() == 2 && past_end.load() == 1; }));
    EXPECT_EQ(runner.queued(), 1u);  // only the endless item is still queued
    runner.stop();
}

TEST(ScheduledTaskRunner, SimultaneousOneTimeEventsRunByPriorityThenEntry) {
    ManualClock clock(kTen);
    ScheduledTaskRunner runner(clock, 4, 0.01);
    Record record;
    runner.schedule_one_time_task(5, 3, [&] { record.add("p3"); });
    runner.schedule_one_time_task(5, 1, [&] { record.add("p1-first"); });
    runner.schedule_one_time_task(5, 1, [&] { record.add("p1-second"); });
    runner.schedule_one_time_task(4, 9, [&] { record.add("earlier"); });
    runner.start();
    clock.advance(10);
    ASSERT_TRUE(eventually(runner, [&] { return record.size() == 4; }));
    EXPECT_EQ(record.copy(), (std::vector<std::string>{"earlier", "p1-first", "p1-second", "p3"}));
}

TEST(ScheduledTaskRunner, AnIntervalRunDoesNotOverlapItself) {
    ManualClock clock(kTen);
    ScheduledTaskRunner runner(clock, 4, 0.01);
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> started{0};
    runner.schedule_interval_task(
        kTen + 1, 60, 0,
        [&] {
            ++started;
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return release; });
        },
        "slow");
    runner.start();
    clock.advance(1);
    ASSERT_TRUE(eventually(runner, [&] { return started.load() == 1; }));
    for (int i = 0; i < 3; ++i) {  // three more due times pass while the first run goes on
        clock.advance(61);
        ASSERT_TRUE(eventually(runner, [&] { return runner.next_due() > clock.now(); }));
    }
    EXPECT_EQ(started.load(), 1);
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(eventually(runner, [&] { return runner.active_runs() == 0; }));
    clock.advance(61);
    EXPECT_TRUE(eventually(runner, [&] { return started.load() == 2; }));
}

TEST(ScheduledTaskRunner, StopCancelsQueuedEventsAndLetsAStartedRunFinish) {
    ManualClock clock(kTen);
    auto runner = std::make_unique<ScheduledTaskRunner>(clock, 2, 0.01);
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> running{false}, finished{false}, later{false};
    runner->schedule_one_time_task(0, 1, [&] {
        running = true;
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return release; });
        finished = true;
    });
    runner->schedule_one_time_task(100, 1, [&] { later = true; });
    runner->start();
    ASSERT_TRUE(eventually(*runner, [&] { return running.load(); }));
    runner->stop();
    EXPECT_EQ(runner->queued(), 0u);
    EXPECT_FALSE(runner->finished());
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    clock.advance(200);
    runner.reset();  // joins
    EXPECT_TRUE(finished.load());
    EXPECT_FALSE(later.load());
}

}  // namespace
}  // namespace tarvex
