/*
 * Decides whether a text or a tree entry matches a list of wildcard patterns. from_lines splits
 * JSON lines into patterns, and the constructor sorts each into a kind once, so that matches and
 * excludes can test plain names and simple suffixes by direct comparison and leave the rest to
 * wildcard_match. The patterns are alternatives: the first one that fits ends the search, and an
 * empty list matches nothing. On Windows every pattern takes the general route, because case and
 * slashes are folded there.
 */
#include "tools/exclusion_patterns.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace tarvex {
namespace {

// The bracket expression starting at pattern[i] == '[': whether it matches
// `c`, and the index after its "]". Nothing when there is no closing "]"
// (the "[" then stands for itself).
struct Bracket {
    bool matched;
    std::size_t next;
};

// Traced with "[!0-9]" and 'x': negate is set, the members run from index 2 up to the "]" at 5,
// and the range 0-9 does not hold 'x', so matched is true and next is 6.
std::optional<Bracket> match_bracket(std::string_view pattern, std::size_t i, unsigned char c) {
    std::size_t j = i + 1;
    bool negate = false;
    if (j < pattern.size() && pattern[j] == '!') {
        negate = true;
        ++j;
    }
    // A "]" first in the set is a member, not the end.
    const std::size_t first = j;
    if (j < pattern.size() && pattern[j] == ']')
        ++j;
    while (j < pattern.size() && pattern[j] != ']')
        ++j;
    // Also reached for "[]", whose "]" was taken as a member.
    if (j >= pattern.size())
        return std::nullopt;
    bool in_set = false;
    for (std::size_t k = first; k < j; ++k) {
        const auto lo = static_cast<unsigned char>(pattern[k]);
        // A "-" is a range sign when a member follows it inside the set, so in "[a-]" it stands
        // for itself. A range with its ends reversed matches nothing.
        if (k + 2 < j && pattern[k + 1] == '-') {
            const auto hi = static_cast<unsigned char>(pattern[k + 2]);
            if (lo <= c && c <= hi)
                in_set = true;
            k += 2;
        } else if (lo == c) {
            in_set = true;
        }
    }
    return Bracket{in_set != negate, j + 1};
}

#ifdef _WIN32
std::string fold(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (c == '/')
            c = '\\';
    }
    return out;
}
#endif

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view text) {
#ifdef _WIN32
    // These strings must outlive the loop, since the two views are pointed at them.
    const std::string p_folded = fold(pattern), t_folded = fold(text);
    pattern = p_folded;
    text = t_folded;
#endif
    // Greedy match with one backtrack point: the last "*" seen and the text
    // position it has absorbed up to. Linear in practice, never exponential.
    std::size_t p = 0, t = 0;
    std::size_t star_p = std::string_view::npos, star_t = 0;
    while (t < text.size()) {
        if (p < pattern.size()) {
            const char pc = pattern[p];
            if (pc == '*') {
                star_p = p++;
                star_t = t;
                continue;
            }
            if (pc == '?') {
                ++p;
                ++t;
                continue;
            }
            if (pc == '[') {
                if (auto b = match_bracket(pattern, p, static_cast<unsigned char>(text[t]))) {
                    if (b->matched) {
                        p = b->next;
                        ++t;
                        continue;
                    }
                } else if (text[t] == '[') {
                    ++p;
                    ++t;
                    continue;
                }
            } else if (pc == text[t]) {
                ++p;
                ++t;
                continue;
            }
        }
        // On a mismatch the last "*" takes one more character and the pattern after it is tried
        // again. With "*.log" and "a.log.log" the first ".log" fits but text remains, so the star
        // grows until it holds "a.log".
        if (star_p == std::string_view::npos)
            return false;
        p = star_p + 1;
        t = ++star_t;
    }
    // The text is used up, so what is left of the pattern must be stars, which can match nothing.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

ExclusionPatterns::ExclusionPatterns(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {
    for (const std::string& pattern : patterns_) {
        Compiled c{Kind::kGeneral, pattern};
#ifndef _WIN32
        // "build" is a literal, "*.o" becomes the suffix ".o" with last 'o', and "*.[ch]" stays
        // general because of its second wildcard. A lone "*" gives an empty suffix, which every
        // text ends with.
        const auto wild = pattern.find_first_of("*?[");
        if (wild == std::string::npos)
            c.kind = Kind::kLiteral;
        else if (wild == 0 && pattern[0] == '*' && pattern.find_first_of("*?[", 1) == std::string::npos)
            c = Compiled{Kind::kSuffix, pattern.substr(1), pattern.find('/') != std::string::npos,
                         pattern.back()};
#endif
        compiled_.push_back(std::move(c));
    }
}

ExclusionPatterns ExclusionPatterns::from_lines(const nlohmann::ordered_json& lines) {
    std::vector<std::string> patterns;
    if (!lines.is_array())
        return ExclusionPatterns();
    for (const auto& line : lines) {
        if (!line.is_string())
            continue;
        const std::string& text = line.get_ref<const std::string&>();
        if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); }))
            continue;
        std::size_t start = 0;
        // Runs of blanks give empty pieces, which are skipped: "build  *.o" yields "build" and
        // "*.o". After the last piece start lies past the end, which stops the loop.
        while (start <= text.size()) {
            std::size_t end = text.find(' ', start);
            if (end == std::string::npos)
                end = text.size();
            if (end > start)
                patterns.push_back(text.substr(start, end - start));
            start = end + 1;
        }
    }
    return ExclusionPatterns(std::move(patterns));
}

bool ExclusionPatterns::matches(std::string_view text) const {
    for (const Compiled& c : compiled_) {
        switch (c.kind) {
            case Kind::kLiteral:
                if (text == c.text)
                    return true;
                break;
            case Kind::kSuffix:
                if (text.ends_with(c.text))
                    return true;
                break;
            case Kind::kGeneral:
                if (wildcard_match(c.text, text))
                    return true;
                break;
        }
    }
    return false;
}

// The name must be the last component of the path, because a suffix without a slash is tested on
// the name alone.
bool ExclusionPatterns::excludes(std::string_view name, std::string_view path) const {
    for (const Compiled& c : compiled_) {
        switch (c.kind) {
            case Kind::kLiteral:
                if (name == c.text || path == c.text)
                    return true;
                break;
            case Kind::kSuffix:
                // Without a "/" the suffix of the path lies within its name.
                // The last character rules out most names without a call to
                // compare the rest: a tree tests every entry this way.
                if (c.has_slash) {
                    if (name.ends_with(c.text) || path.ends_with(c.text))
                        return true;
                } else if (c.text.empty() ||
                           (!name.empty() && name.back() == c.last && name.ends_with(c.text))) {
                    return true;
                }
                break;
            case Kind::kGeneral:
                if (wildcard_match(c.text, name) || wildcard_match(c.text, path))
                    return true;
                break;
        }
    }
    return false;
}

}  // namespace tarvex
