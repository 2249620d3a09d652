#pragma once

#include <map>
#include <string>
#include <string_view>

#include "tools/hmac.h"

namespace tarvex {

// Crypto and text helpers of the account service. All are pure or read only
// the system's secure random source, so any thread may call them.

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view data);
// `bytes` bytes from the secure source, as lower-case hexadecimal.
std::string random_hex(std::size_t bytes);

// argon2id through libsodium (its own salted, self-describing text form).
// Throws std::runtime_error when the library cannot hash (out of memory).
std::string hash_password(std::string_view password);
bool verify_password(const std::string& hash, std::string_view password);

// Decodes "a=1&b=x+y%21" (a query or a form body). Later keys win.
std::map<std::string, std::string> form_decode(std::string_view text);

}  // namespace tarvex
