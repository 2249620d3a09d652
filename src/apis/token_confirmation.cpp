#include "apis/token_confirmation.h"

namespace tarvex {

TokenConfirmation::TokenConfirmation() : confirmed_at_(Clock::now()), last_used_(confirmed_at_) {}

void TokenConfirmation::confirm_now() {
    std::lock_guard lock(mutex_);
    if (!refused_)
        confirmed_at_ = Clock::now();
}

void TokenConfirmation::touch() {
    std::lock_guard lock(mutex_);
    last_used_ = Clock::now();
}

TokenConfirmation::Clock::time_point TokenConfirmation::last_used() const {
    std::lock_guard lock(mutex_);
    return last_used_;
}

std::size_t TokenConfirmation::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

TokenConfirmation::Outcome TokenConfirmation::ensure(Clock::duration max_age,
                                                     const std::function<Outcome()>& check) {
    std::unique_lock lock(mutex_);
    if (refused_)
        return Outcome::kRefused;
    if (Clock::now() - confirmed_at_ < max_age)
        return Outcome::kConfirmed;
    if (checking_) {
        const std::uint64_t awaited = checks_done_ + 1;
        ++waiting_;
        checked_.wait(lock, [&] { return checks_done_ >= awaited; });
        --waiting_;
        return refused_ ? Outcome::kRefused : last_outcome_;
    }
    checking_ = true;
    lock.unlock();
    Outcome outcome = Outcome::kUnanswered;
    try {
        outcome = check();
    } catch (...) {
        outcome = Outcome::kUnanswered;
    }
    lock.lock();
    checking_ = false;
    ++checks_done_;
    last_outcome_ = outcome;
    if (outcome == Outcome::kConfirmed)
        confirmed_at_ = Clock::now();
    else if (outcome == Outcome::kRefused)
        refused_ = true;
    lock.unlock();
    checked_.notify_all();
    return outcome;
}

}  // namespace tarvex
