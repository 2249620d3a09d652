#pragma once

#include <nlohmann/json.hpp>

#include "server/http_message.h"

namespace tarvex {

// Handlers of genuine repository webhook deliveries: each prints its line
// with the event name ("GitHub event: push"), then the request headers, then
// the payload, to standard output, in one write so that deliveries handled
// at once do not interleave. They start nothing else. Any thread.
void handle_github_event(const HeaderList& headers, const nlohmann::ordered_json& payload);
void handle_bitbucket_event(const HeaderList& headers, const nlohmann::ordered_json& payload);

}  // namespace tarvex
