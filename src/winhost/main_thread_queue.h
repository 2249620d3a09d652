#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tarvex {

// Carries work from any thread to the thread that runs the GLib main loop,
// and lets a thread wait there for an answer that the main thread delivers,
// possibly after asynchronous steps of its own.
//
// post() and call() may be used from any thread (call() on the main thread
// runs the loop while it waits). close() and flush_discarded() belong to the
// main thread: close(), once the loop has ended, answers every waiting call
// with std::nullopt and refuses new work, so nobody waits for a loop that no
// longer runs. Work refused after close() is kept and destroyed by
// flush_discarded(), because what it holds (web-view objects) must be
// released on the main thread.
class MainThreadQueue : public std::enable_shared_from_this<MainThreadQueue> {
  public:
    // Create on the main thread.
    static std::shared_ptr<MainThreadQueue> create();

    bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

    // Queues `task` for the main thread. False when the queue is closed.
    bool post(std::function<void()> task);

    // Runs `start` on the main thread with a function that delivers the
    // answer (once; later deliveries are ignored) and waits for it.
    template <typename T>
    std::optional<T> call(std::function<void(std::function<void(T)>)> start);

    void close();
    void flush_discarded();

  private:
    MainThreadQueue() : main_thread_(std::this_thread::get_id()) {}

    struct WaitState {
        std::mutex mutex;
        std::condition_variable ready;
        bool done = false;
    };

    std::uint64_t add_waiter(std::function<void()> cancel);
    void remove_waiter(std::uint64_t id);
    void wait(WaitState& state);
    void drain();
    static int run_queued(void* self);

    const std::thread::id main_thread_;
    std::mutex mutex_;  // guards everything below
    bool closed_ = false;
    bool drain_scheduled_ = false;
    unsigned source_id_ = 0;  // the pending idle source while drain_scheduled_
    std::deque<std::function<void()>> tasks_;
    std::vector<std::function<void()>> discarded_;
    std::map<std::uint64_t, std::function<void()>> waiters_;
    std::uint64_t next_waiter_ = 1;
};

template <typename T>
std::optional<T> MainThreadQueue::call(std::function<void(std::function<void(T)>)> start) {
    struct Slot : WaitState {
        std::optional<T> value;
    };
    auto slot = std::make_shared<Slot>();
    auto deliver = [slot](std::optional<T> value) {
        std::lock_guard lock(slot->mutex);
        if (slot->done)
            return;
        slot->value = std::move(value);
        slot->done = true;
        slot->ready.notify_all();
    };
    const std::uint64_t id = add_waiter([deliver] { deliver(std::nullopt); });
    if (id == 0)
        return std::nullopt;
    post([start = std::move(start), deliver] { start([deliver](T value) { deliver(std::move(value)); }); });
    wait(*slot);
    remove_waiter(id);
    std::lock_guard lock(slot->mutex);
    return std::move(slot->value);
}

}  // namespace tarvex
