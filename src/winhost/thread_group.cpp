/*
 * Runs each piece of work on its own thread and keeps the handles in a list until they are joined.
 * A done flag per thread lets start() collect the finished ones, while join_all() waits for the
 * rest.
 */
#include "winhost/thread_group.h"

#include <exception>
#include <iostream>

namespace tarvex {

void ThreadGroup::start(std::function<void()> work) {
    join_finished();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([work = std::move(work), done] {
        try {
            work();
        } catch (const std::exception& e) {
            std::cerr << "Unhandled failure on a window host thread: " << e.what() << "\n";
        } catch (...) {
            std::cerr << "Unhandled failure on a window host thread\n";
        }
        // Set last, after a caught failure too, so joining a flagged thread hardly waits.
        done->store(true);
    });
    std::lock_guard lock(mutex_);
    threads_.push_back(Entry{std::move(thread), std::move(done)});
}

void ThreadGroup::join_finished() {
    std::list<Entry> finished;
    {
        std::lock_guard lock(mutex_);
        for (auto it = threads_.begin(); it != threads_.end();) {
            // Taken before the splice, which moves `it` into the other list.
            auto next = std::next(it);
            if (it->done->load())
                finished.splice(finished.end(), threads_, it);
            it = next;
        }
    }
    for (Entry& entry : finished)
        entry.thread.join();
}

void ThreadGroup::join_all() {
    for (;;) {
        std::list<Entry> all;
        {
            std::lock_guard lock(mutex_);
            if (threads_.empty())
                return;
            // Joining happens outside the lock, because a running thread may need it for start().
            all.swap(threads_);
        }
        // A thread may start another while we wait, hence the loop.
        for (Entry& entry : all)
            entry.thread.join();
    }
}

}  // namespace tarvex
