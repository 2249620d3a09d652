// The wildcard rules of project tree exclusions, as one table of cases.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/exclusion_patterns.h"

namespace {

using tarvex::ExclusionPatterns;
using Json = nlohmann::ordered_json;

struct Case {
    const char* pattern;
    const char* text;
    bool matches;
};

TEST(ExclusionPatterns, WildcardMatchesWholeTexts) {
    const std::vector<Case> cases = {
        {"node_modules", "node_modules", true},
        {"node_modules", "node_modules2", false},
        {"*.pyc", "app.pyc", true},
        {"*.pyc", "app.pyc.bak", false},
        {"*", "", true},
        {"*/tmp/*", "/home/me/proj/tmp/x.txt", true},  // "*" crosses "/"
        {"*/tmp/*", "/home/me/proj/tmp", false},
        {"*/tmp/*", "/home/me/tmpx/a", false},
        {"a*b*c", "a/x/b/y/c", true},
        {"a*b*c", "abcb", false},
        {"?", "a", true},
        {"?", "", false},
        {"?", "ab", false},
        {"[abc].txt", "b.txt", true},
        {"[abc].txt", "d.txt", false},
        {"[a-c]x", "bx", true},
        {"[a-c]x", "dx", false},
        {"[!a-c]x", "dx", true},
        {"[!a-c]x", "ax", false},
        {"[]]", "]", true},  // "]" first in a set is a member
        {"[!]]", "a", true},
        {"[abc", "[abc", true},  // no closing "]": the "[" is itself
        {"[abc", "a", false},
        {"\\*", "\\x", true},  // no escape character: "\" is itself
        {"\\*", "*", false},
        {"Build", "build", false},  // case matters here
        {"a\tb", "a\tb", true},
        {"", "", true},
        {"", "x", false},
        {"*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
         false},  // no blow-up
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tarvex::wildcard_match(c.pattern, c.text), c.matches) << c.pattern << " vs " << c.text;
        // The list's shortcuts for plain names and "*suffix" agree.
        EXPECT_EQ(ExclusionPatterns({c.pattern}).matches(c.text), c.matches) << c.pattern << " vs " << c.text;
    }
}

TEST(ExclusionPatterns, LinesSplitAtSingleBlanksOnly) {
    struct LineCase {
        Json lines;
        std::vector<std::string> patterns;
    };
    const std::vector<LineCase> cases = {
        {Json::array({"build dist"}), {"build", "dist"}},
        {Json::array({"build  dist"}), {"build", "dist"}},  // doubled blank: no empty pattern
        {Json::array({" lead", "trail "}), {"lead", "trail"}},
        {Json::array({"a\tb c"}), {"a\tb", "c"}},      // a tab belongs to the pattern
        {Json::array({"", "   ", "\t", "x"}), {"x"}},  // blank lines dropped
        {Json::array({1, nullptr, "y"}), {"y"}},
        {Json::object(), {}},
    };
    for (const LineCase& c : cases)
        EXPECT_EQ(ExclusionPatterns::from_lines(c.lines).patterns(), c.patterns) << c.lines.dump();
}

TEST(ExclusionPatterns, EntryExcludedByNameOrFullPath) {
    const auto patterns = ExclusionPatterns::from_lines(Json::array({"build dist", "/home/me/proj/keep"}));
    EXPECT_TRUE(patterns.excludes("build", "/home/me/proj/sub/build"));
    EXPECT_TRUE(patterns.excludes("dist", "/x/dist"));
    EXPECT_TRUE(patterns.excludes("keep", "/home/me/proj/keep"));
    EXPECT_FALSE(patterns.excludes("keep", "/home/me/other/keep"));
    EXPECT_FALSE(ExclusionPatterns().matches("anything"));
    const auto suffixes = ExclusionPatterns::from_lines(Json::array({"*.pyc */gen"}));
    EXPECT_TRUE(suffixes.excludes("a.pyc", "/p/a.pyc"));
    EXPECT_TRUE(suffixes.excludes("gen", "/p/gen"));
    EXPECT_FALSE(suffixes.excludes("gen", "gen"));
    EXPECT_FALSE(suffixes.excludes("a.pyc.txt", "/p/a.pyc.txt"));
    EXPECT_FALSE(suffixes.excludes("xpyc", "/p/xpyc"));  // same last character
    EXPECT_TRUE(ExclusionPatterns::from_lines(Json::array({"*"})).excludes("x", "/p/x"));
    // A path holding a blank is split like any line and no longer excludes it.
    const auto spaced = ExclusionPatterns::from_lines(Json::array({"/home/me/my proj"}));
    EXPECT_FALSE(spaced.excludes("my proj", "/home/me/my proj"));
}

}  // namespace
