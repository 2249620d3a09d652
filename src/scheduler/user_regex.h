#pragma once

#include <optional>
#include <string>

namespace tarvex {

// The first match of a user's regular expression (PCRE2, UTF-8) in `subject`:
// the matched text as a whole, or nullopt when there is none. Match and depth
// limits keep a pathological pattern from running away: it throws
// std::runtime_error with a clear text, as does a pattern that does not
// compile. Pure; any thread.
std::optional<std::string> regex_first_match(const std::string& pattern, const std::string& subject);

}  // namespace tarvex
