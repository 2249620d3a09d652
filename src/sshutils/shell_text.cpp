/*
 * Turns raw shell output into facts the client can act on, and arbitrary text into words that a
 * POSIX shell reads back unchanged. The parsers for the prompt and the terminal name strip control
 * sequences before they trim, because a colour reset after the last blank would otherwise stop the
 * trimming. Views returned by trim point into the caller's text, so both parsers copy their result
 * before their cleaned string goes away.
 */
#include "sshutils/shell_text.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

namespace tarvex {

namespace {

bool in_range(char c, int lo, int hi) {
    const auto u = static_cast<unsigned char>(c);
    return u >= lo && u <= hi;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::string remove_ansi_color_codes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < text.size() && in_range(text[j], 0x30, 0x3F))
                ++j;
            while (j < text.size() && in_range(text[j], 0x20, 0x2F))
                ++j;
            // Only a complete sequence is dropped: in ESC [ 0 1 m, j stops on the "m" and copying
            // resumes after it. One cut short by the end of the text falls through, and its ESC is
            // copied like any other byte.
            if (j < text.size() && in_range(text[j], 0x40, 0x7E)) {
                i = j + 1;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        // Shell output is mostly ASCII, and this runs on every chunk the
        // shell prints: eight bytes are tested at a time until one is not.
        while (i + sizeof(std::uint64_t) <= n) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + i, sizeof word);
            // The mask tests the top bit of each byte, so byte order does not matter. On a hit i
            // stays at the start of the word, and the code below finds the exact byte.
            if (word & 0x8080808080808080ULL)
                break;
            i += sizeof word;
        }
        if (i >= n)
            break;
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A character cut off by the end of the bytes makes the whole text invalid, so receive()
        // leaves such a chunk out of output_.
        if (i + len > n)
            return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(bytes[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Each length has a smallest value it may encode: C0 AF gives 0x2F, below 0x80, and is
        // refused, while E2 82 AC gives 0x20AC and passes. Surrogates and values past 0x10FFFF are
        // refused too.
        const bool overlong =
            (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
        if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

bool has_line_break(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::optional<std::string> prompt_from_output(std::string_view output) {
    const std::string clean = remove_ansi_color_codes(output);
    const std::string_view text = trim(clean);
    if (text.empty())
        return std::nullopt;
    // Trimming has removed any final line break, so the part after the cut is never empty:
    // "Welcome\r\nuser$ " gives "user$".
    const auto cut = text.find_last_of("\r\n");
    return std::string(cut == std::string_view::npos ? text : text.substr(cut + 1));
}

std::optional<std::string> last_character(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    std::size_t start = text.size() - 1;
    // Steps back over continuation bytes to the lead byte: for E2 82 AC, start goes from 2 to 0.
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
        --start;
    return std::string(text.substr(start));
}

std::optional<std::string> tty_from_output(std::string_view output) {
    const std::string clean = remove_ansi_color_codes(output);
    std::string_view text = trim(clean);
    for (auto at = text.find("/dev/"); at != std::string_view::npos; at = text.find("/dev/", at + 1)) {
        std::size_t end = at + 5;
        while (end < text.size() && !is_blank(text[end]))
            ++end;
        // A bare "/dev/" with no name after it is passed over and the search goes on.
        if (end > at + 5)
            return std::string(text.substr(at + 5, end - at - 5));
    }
    return std::nullopt;
}

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped
        // quote added and the quoting reopened: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string shell_word(std::string_view text) {
    const auto plain = [](unsigned char c) {
        return std::isalnum(c) ||
               std::string_view("_-./:@%+=,").find(static_cast<char>(c)) != std::string_view::npos;
    };
    // Empty text needs quotes too: unquoted it would vanish from the command instead of standing
    // as an empty argument.
    if (!text.empty() && std::all_of(text.begin(), text.end(), plain))
        return std::string(text);
    return shell_quote(text);
}

}  // namespace tarvex
