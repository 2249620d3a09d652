#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

namespace tarvex {

// Bounds the password hashes (argon2id, tens of MiB and milliseconds of one
// core each) that run at once: `running` at a time, `waiting` more queued for
// at most `max_wait`; beyond that a caller is told at once to come back later
// rather than piling up memory and threads. Any thread.
class HashSlots {
  public:
    // Held while one hash runs; frees its slot when it goes.
    class Slot {
      public:
        explicit Slot(HashSlots& owner) : owner_(&owner) {}
        Slot(Slot&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        Slot& operator=(Slot&&) = delete;
        ~Slot();

      private:
        HashSlots* owner_;
    };

    HashSlots(std::size_t running, std::size_t waiting, std::chrono::milliseconds max_wait);

    // A slot, after waiting in the queue if need be; nullopt when the queue
    // is full or the wait ran out.
    std::optional<Slot> take();

    std::size_t running_limit() const { return running_limit_; }

  private:
    void release();

    const std::size_t running_limit_;
    const std::size_t waiting_limit_;
    const std::chrono::milliseconds max_wait_;
    std::mutex mutex_;  // guards running_, waiting_
    std::condition_variable freed_;
    std::size_t running_ = 0;
    std::size_t waiting_ = 0;
};

}  // namespace tarvex
