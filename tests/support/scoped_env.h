#pragma once

#include <optional>
#include <string>

namespace tarvex::test {

// Sets (or, with nullopt, removes) one environment entry for the life of the
// object and puts back what was there before. Construct and destroy on the
// test's main thread while no other thread reads the environment.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();

    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> saved_;
};

}  // namespace tarvex::test
