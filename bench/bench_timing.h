#pragma once

// Timing helpers shared by the benchmarks: each figure they print is the
// median of several rounds.

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace tarvex::bench {

inline double seconds_of(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace tarvex::bench
