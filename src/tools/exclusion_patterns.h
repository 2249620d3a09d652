#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace tarvex {

// The team's exclusion lines as wildcard patterns for local project trees.
// Each line holds patterns separated by single blanks (only " " separates; a
// tab belongs to a pattern); blank lines are dropped. A pattern matches a
// whole text: "*" any run (also "/"), "?" one character, "[set]" / "[!set]"
// one character of (not of) the set with ranges, a "[" without a closing "]"
// itself, no escape character.
//
// Immutable after construction; any thread may read it.
class ExclusionPatterns {
  public:
    ExclusionPatterns() = default;
    explicit ExclusionPatterns(std::vector<std::string> patterns);
    // From a JSON list of lines; non-text elements are ignored.
    static ExclusionPatterns from_lines(const nlohmann::ordered_json& lines);

    // True when `text` matches at least one pattern.
    bool matches(std::string_view text) const;
    // An entry is excluded by its name or its full path.
    bool excludes(std::string_view name, std::string_view path) const;
    const std::vector<std::string>& patterns() const { return patterns_; }

  private:
    // Most lines are plain names or "*" and a suffix; those are tested
    // without the general matcher, as a tree tests every entry against every
    // pattern twice.
    enum class Kind { kLiteral, kSuffix, kGeneral };
    struct Compiled {
        Kind kind;
        std::string text;  // the pattern; for kSuffix what follows the "*"
        // For kSuffix: whether `text` holds a "/" (else a path's suffix lies
        // within its name), and its last character.
        bool has_slash = false;
        char last = 0;
    };

    std::vector<std::string> patterns_;
    std::vector<Compiled> compiled_;
};

// One shell-style wildcard match of a whole text (the rules above).
bool wildcard_match(std::string_view pattern, std::string_view text);

}  // namespace tarvex
