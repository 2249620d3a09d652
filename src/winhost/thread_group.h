#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace tarvex {

// Owns the threads that the window host starts for bridge calls and for the
// start routine. Finished threads are joined when the next one starts;
// join_all() joins the rest. start() may be called from any thread,
// join_all() from the owner only (the host's main thread).
class ThreadGroup {
  public:
    ThreadGroup() = default;
    ~ThreadGroup() { join_all(); }

    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;

    void start(std::function<void()> work);
    void join_all();

  private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void join_finished();

    std::mutex mutex_;  // guards threads_
    std::list<Entry> threads_;
};

}  // namespace tarvex
