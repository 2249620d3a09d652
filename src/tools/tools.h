#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex {

// Small shared helpers. All are pure or read only the system's secure random
// source and clock, so any thread may call them.

// `size` characters from [a-zA-Z0-9], drawn from the OS's secure source.
std::string getRandomString(std::size_t size = 8);
// `size` characters from [a-z0-9], drawn from the OS's secure source.
std::string getRandomLowers(std::size_t size = 8);

// A whole number read from a JSON value: integers as they are, fractions cut
// toward zero, decimal texts (blanks around, a leading sign) parsed; anything
// else gives `fallback`.
std::optional<long long> intget(const nlohmann::json& value,
                                std::optional<long long> fallback = std::nullopt);

// Base-62 digits (0-9, a-z, A-Z), most significant first; 0 gives "0".
std::string n10to62(std::uint64_t value);
// Reads `hex` as a hexadecimal number of any length and gives its base-62
// digits. Throws std::invalid_argument for a text that is not hexadecimal.
std::string n16to62(std::string_view hex);
// The stable key of a text: base 62 of the MD5 digest of its bytes.
std::string get_key(std::string_view text);
// get_key(text) appended to `out`, without a string of its own.
void append_key(std::string& out, std::string_view text);

// The value of one hexadecimal digit (either case), or -1.
int hex_value(char c);

// Lower-case hexadecimal MD5 digest.
std::string md5_hex(std::string_view data);

// "1023 B", "1 KB", "5120 GB": the size text of transfer summaries.
std::string convert_bytes(double size);

// The text wrapped in ANSI foreground `fore`, then background `back`. Names
// missing from a column (and empty names) are ignored.
std::string colorizeText(const std::string& text, std::string_view fore = {}, std::string_view back = {});

// Seconds since the epoch as local "%Y-%m-%d %H:%M:%S"; absent or zero means
// now; a negative value comes back as its whole number.
std::string getDatetimeStrFromTimestamp(std::optional<double> t = std::nullopt);

// The desktop user agent, ending in "TarvexDesktop/<version>".
std::string get_custom_user_agent(const std::string& version = "3.9.23");
// The same from explicit system facts (uname's sysname, release, machine).
std::string make_user_agent(std::string_view system, std::string_view release, std::string_view machine,
                            const std::string& version);

// True for "http://" or "https://" followed by a host name, an IPv4 address
// or a bracketed IPv6 address, and an optional port, and nothing else: no
// user, path, query or fragment. The form of a backend host (`tbh`), which
// pages use as an address to go to.
bool is_plain_origin(std::string_view text);

// Marks a descriptor close-on-exec, for those that a library opens without
// it: programs we start must not inherit our sockets (a listener they held
// would keep the port taken after we exit). Throws std::system_error.
void set_close_on_exec(int fd);

}  // namespace tarvex
