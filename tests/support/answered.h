#pragma once

#include <nlohmann/json.hpp>

namespace tarvex::test {

// An operation's result as a client reads it: written as it is answered
// (JSON text carried as raw_json written in place) and parsed again. Any
// thread.
nlohmann::ordered_json answered(const nlohmann::ordered_json& result);

}  // namespace tarvex::test
