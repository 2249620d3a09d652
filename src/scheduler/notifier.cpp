/*
 * Hands queued sends to one thread: post() appends under the lock and wakes run(), which takes the
 * front entry and calls it with the lock released, so posting does not wait for a send. One
 * condition variable serves both run() and drain(), hence notify_all().
 */
#include "scheduler/notifier.h"

#include <exception>

#include "tools/log.h"

namespace tarvex {

Notifier::Notifier(std::size_t capacity) : capacity_(capacity), thread_([this] { run(); }) {}

Notifier::~Notifier() {
    stop();
}

void Notifier::post(Send send) {
    bool dropped = false;
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        if (queue_.size() >= capacity_) {
            queue_.pop_front();
            dropped = true;
        }
        queue_.push_back(std::move(send));
    }
    changed_.notify_all();
    if (dropped)
        TX_LOG_INFO("Notification queue full: dropped the oldest notification");
}

void Notifier::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void Notifier::drain() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return stopping_ || (queue_.empty() && !sending_); });
}

void Notifier::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_)
            break;
        Send send = std::move(queue_.front());
        queue_.pop_front();
        sending_ = true;
        lock.unlock();
        // A failed send is logged and not tried again; an exception leaving the thread function
        // would end the process.
        try {
            send();
        } catch (const std::exception& e) {
            TX_LOG_ERROR("sendNotification", std::string(e.what()));
        }
        lock.lock();
        sending_ = false;
        // Wakes drain(), which waits for sending_ to fall as well as for an empty queue.
        changed_.notify_all();
    }
}

}  // namespace tarvex
