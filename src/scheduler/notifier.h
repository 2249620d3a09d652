#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tarvex {

// One thread that sends notifications in order, so that a slow account
// service never stalls an SSH read loop or a run. The queue is bounded: when
// full, the oldest waiting notification is dropped with a log line.
//
// Threads: any thread may post(); the owner calls stop() or destroys it,
// which lets the send in progress finish, drops the rest and joins.
class Notifier {
  public:
    using Send = std::function<void()>;
    static constexpr std::size_t kDefaultCapacity = 256;

    explicit Notifier(std::size_t capacity = kDefaultCapacity);
    ~Notifier();

    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    void post(Send send);
    void stop();
    // Waits until the queue is empty and no send is in progress (for tests).
    void drain();

  private:
    void run();

    const std::size_t capacity_;
    std::mutex mutex_;  // guards queue_, sending_ and stopping_
    std::condition_variable changed_;
    std::deque<Send> queue_;
    bool sending_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tarvex
