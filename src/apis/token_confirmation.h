#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace tarvex {

// When the account service last confirmed one client's session token, and
// when the client last used its API object. A token older than the caller's
// limit is asked about again, by one caller at a time: callers that arrive
// while that question is out wait for its answer instead of asking too, so a
// burst of requests costs the service one call.
//
// Threads: any thread may call any member. The lock guards the fields only;
// it is released while the check runs (the check is a network call).
class TokenConfirmation {
  public:
    using Clock = std::chrono::steady_clock;
    enum class Outcome { kConfirmed, kRefused, kUnanswered };

    // Confirmed and used now: an object gets a token only from the service.
    TokenConfirmation();

    TokenConfirmation(const TokenConfirmation&) = delete;
    TokenConfirmation& operator=(const TokenConfirmation&) = delete;

    // The service has just accepted the token.
    void confirm_now();
    // The client has just used its object.
    void touch();
    Clock::time_point last_used() const;

    // kConfirmed at once while the last confirmation is younger than
    // `max_age`; otherwise the outcome of `check` (run by this caller, or by
    // the caller already running it). Once refused, always kRefused.
    Outcome ensure(Clock::duration max_age, const std::function<Outcome()>& check);
    // How many callers wait for the check in progress now.
    std::size_t waiting() const;

  private:
    mutable std::mutex mutex_;  // guards every field below
    std::condition_variable checked_;
    Clock::time_point confirmed_at_;
    Clock::time_point last_used_;
    bool refused_ = false;
    bool checking_ = false;
    std::size_t waiting_ = 0;
    std::uint64_t checks_done_ = 0;  // finished checks, so a waiter knows its own
    Outcome last_outcome_ = Outcome::kConfirmed;
};

}  // namespace tarvex
