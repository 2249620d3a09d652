#pragma once

#include <cstddef>

namespace tarvex {

// The most a collected answer of a server (an exec's output, a process or
// file listing) may hold: a hostile or broken server could otherwise grow
// this process's memory without end. Beyond it the call fails with
// kAnswerTooLargeText and its channel is closed. Live shell streams are paced
// instead and have no such bound.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{16} << 20;
inline constexpr const char* kAnswerTooLargeText = "The server's answer is too large";

}  // namespace tarvex
