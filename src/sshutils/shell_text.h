#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvex {

// Text helpers of the interactive shell. Pure functions; any thread.

// Deletes every control sequence ESC "[" params(0x30-0x3F)* intermediates
// (0x20-0x2F)* final(0x40-0x7E). Other escape sequences (window titles) stay.
std::string remove_ansi_color_codes(std::string_view text);

// True when the bytes are complete, well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// True when the text holds a CR or an LF.
bool has_line_break(std::string_view text);

// The text without leading and trailing white space.
std::string_view trim(std::string_view text);

// The prompt in what a new shell printed: escape sequences removed, trimmed,
// the last line. Null when nothing is left.
std::optional<std::string> prompt_from_output(std::string_view output);

// The last character (UTF-8 code point) of a text, or null for "".
std::optional<std::string> last_character(std::string_view text);

// The terminal name in the answer to "tty": what follows the first "/dev/"
// up to white space ("pts/3"), or null.
std::optional<std::string> tty_from_output(std::string_view output);

// The text single-quoted for a POSIX shell.
std::string shell_quote(std::string_view text);

// The text as one word for a POSIX shell: as it is when it holds only
// letters, digits and _ - . / : @ % + = , (and is not empty), else quoted.
std::string shell_word(std::string_view text);

}  // namespace tarvex
