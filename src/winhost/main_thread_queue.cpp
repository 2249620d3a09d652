#include "winhost/main_thread_queue.h"

#include <glib.h>

namespace tarvex {

std::shared_ptr<MainThreadQueue> MainThreadQueue::create() {
    return std::shared_ptr<MainThreadQueue>(new MainThreadQueue());
}

bool MainThreadQueue::post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (closed_) {
        discarded_.push_back(std::move(task));
        return false;
    }
    tasks_.push_back(std::move(task));
    if (!drain_scheduled_) {
        drain_scheduled_ = true;
        // The source keeps the queue alive until it has run or been removed;
        // its id is kept so close() can remove a source the loop never ran.
        auto* keep = new std::shared_ptr<MainThreadQueue>(shared_from_this());
        source_id_ = g_idle_add_full(
            G_PRIORITY_DEFAULT, &MainThreadQueue::run_queued, keep,
            [](gpointer data) { delete static_cast<std::shared_ptr<MainThreadQueue>*>(data); });
    }
    return true;
}

int MainThreadQueue::run_queued(void* self) {
    (*static_cast<std::shared_ptr<MainThreadQueue>*>(self))->drain();
    return G_SOURCE_REMOVE;
}

void MainThreadQueue::drain() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(mutex_);
        drain_scheduled_ = false;
        source_id_ = 0;
        if (closed_)
            return;
        batch.swap(tasks_);
    }
    for (auto& task : batch)
        task();
}

std::uint64_t MainThreadQueue::add_waiter(std::function<void()> cancel) {
    std::lock_guard lock(mutex_);
    if (closed_)
        return 0;
    const std::uint64_t id = next_waiter_++;
    waiters_.emplace(id, std::move(cancel));
    return id;
}

void MainThreadQueue::remove_waiter(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    waiters_.erase(id);
}

void MainThreadQueue::wait(WaitState& state) {
    if (on_main_thread()) {
        // Answers arrive through the loop, so keep it turning while we wait.
        for (;;) {
            {
                std::lock_guard lock(state.mutex);
                if (state.done)
                    return;
            }
            g_main_context_iteration(nullptr, TRUE);
        }
    }
    std::unique_lock lock(state.mutex);
    state.ready.wait(lock, [&] { return state.done; });
}

void MainThreadQueue::close() {
    std::deque<std::function<void()>> queued;
    std::map<std::uint64_t, std::function<void()>> waiters;
    unsigned pending_source = 0;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        queued.swap(tasks_);
        waiters.swap(waiters_);
        if (drain_scheduled_)
            pending_source = source_id_;
        drain_scheduled_ = false;
        source_id_ = 0;
    }
    // A source that the ended loop will never run would keep this queue (and
    // everything posted to it) alive for the rest of the process.
    if (pending_source != 0)
        g_source_remove(pending_source);
    for (auto& [id, cancel] : waiters)
        cancel();
    // `queued` is destroyed here, on the main thread, without running.
}

void MainThreadQueue::flush_discarded() {
    std::vector<std::function<void()>> discarded;
    {
        std::lock_guard lock(mutex_);
        discarded.swap(discarded_);
    }
}

}  // namespace tarvex
