#pragma once

#include <string>
#include <string_view>

namespace tarvex {

// Lower-case hexadecimal HMAC-SHA256 of `message` under `key` (both taken as
// bytes). Pure; any thread.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// Equality of two texts in time that depends only on their lengths, for
// comparing signatures and tokens.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace tarvex
