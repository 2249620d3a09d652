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

// A value that carries JSON text written elsewhere (a tree listing written
// straight into one buffer, without a node per entry). Only to_reply_text
// writes it in place; anything else sees a binary value.
nlohmann::ordered_json raw_json(std::string_view text);

// The compact text of an operation's result as answered to a client (invalid
// UTF-8 replaced, other characters as they are), raw_json values written in
// place.
std::string to_reply_text(const nlohmann::ordered_json& value);

// Appends `text` as a JSON string exactly as to_reply_text writes a string.
void append_json_string(std::string& out, std::string_view text);

// Parses a text, giving a discarded value (is_discarded()) when it is not JSON
// or is nested deeper than JsonTreeBuilder::kMaxDepth. Takes time in
// proportion to the text's length, however it is shaped.
nlohmann::ordered_json parse_json_or_discarded(std::string_view text);

std::string base64_encode(std::string_view bytes);
// Throws std::invalid_argument for text that is not Base64.
std::string base64_decode(std::string_view text);

}  // namespace tarvex
