#pragma once

#include <string>

#include "apis/api_base.h"

namespace tarvex::test {

// Asks a web host for its schedule log through `desktop`'s
// callFetchScheduleLogs with `query` every 0.1 s, for at most 60 s, until
// the newest row's output holds `text` (the row is written when a run
// starts, its output as it comes); the last answer.
Json await_schedule_log(ApiBase& desktop, const Json& query, const std::string& text);

}  // namespace tarvex::test
