#pragma once

#include <string>
#include <string_view>

namespace tarvex {

// The text with & < > " ' as character references: safe as HTML character
// data and inside a quoted attribute value. `apostrophe` is the reference
// written for "'" (pages keep the form they have always sent). Pure; any
// thread.
std::string html_escape(std::string_view text, std::string_view apostrophe = "&#39;");

}  // namespace tarvex
