// A client's token confirmation: a burst of requests that find it stale asks
// the account service once, and every one of them gets that one answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "apis/token_confirmation.h"

namespace tarvex {
namespace {

using Outcome = TokenConfirmation::Outcome;
using std::chrono::milliseconds;

TEST(TokenConfirmation, FreshTokenIsNotAskedAbout) {
    TokenConfirmation confirmation;
    int asked = 0;
    EXPECT_EQ(confirmation.ensure(std::chrono::hours(1), [&] { return ++asked, Outcome::kRefused; }),
              Outcome::kConfirmed);
    EXPECT_EQ(asked, 0);
}

TEST(TokenConfirmation, OneQuestionForABurstAndEveryCallerGetsItsAnswer) {
    for (const Outcome answer : {Outcome::kConfirmed, Outcome::kRefused, Outcome::kUnanswered}) {
        TokenConfirmation confirmation;
        std::mutex mutex;
        std::condition_variable released;
        bool release = false;
        std::atomic<int> asked{0};
        const auto check = [&] {
            ++asked;
            std::unique_lock lock(mutex);
            released.wait(lock, [&] { return release; });
            return answer;
        };
        std::vector<Outcome> outcomes(8);
        std::vector<std::thread> callers;
        for (std::size_t i = 0; i < outcomes.size(); ++i)
            callers.emplace_back([&, i] { outcomes[i] = confirmation.ensure(milliseconds(0), check); });
        // Every caller is in: one asks, the others wait for its answer.
        while (asked == 0 || confirmation.waiting() < outcomes.size() - 1)
            std::this_thread::yield();
        {
            std::lock_guard lock(mutex);
            release = true;
        }
        released.notify_all();
        for (std::thread& caller : callers)
            caller.join();
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(outcomes, std::vector<Outcome>(8, answer));
        // A refusal is final; an unanswered question is asked again.
        int again = 0;
        const Outcome later =
            confirmation.ensure(milliseconds(0), [&] { return ++again, Outcome::kConfirmed; });
        EXPECT_EQ(later, answer == Outcome::kRefused ? Outcome::kRefused : Outcome::kConfirmed);
        EXPECT_EQ(again, answer == Outcome::kRefused ? 0 : 1);
    }
}

}  // namespace
}  // namespace tarvex
