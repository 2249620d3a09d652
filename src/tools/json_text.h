#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tarvex {

// The two JSON text forms that peers rely on, both with every character
// outside ASCII written as a lower-case "\u" escape (surrogate pairs beyond
// the basic plane):
//  - spaced: ", " between items and ": " after keys, keys in record order
//    (WebSocket frames);
//  - sorted compact: keys sorted, no blanks at all (signed texts).
std::string to_spaced_json(const nlohmann::ordered_json& value);
std::string to_sorted_compact_json(const nlohmann::ordered_json& value);

// Parses a text, giving a discarded value (is_discarded()) when it is not JSON.
nlohmann::ordered_json parse_json_or_discarded(std::string_view text);

std::string base64_encode(std::string_view bytes);
// Throws std::invalid_argument for text that is not Base64.
std::string base64_decode(std::string_view text);

}  // namespace tarvex
