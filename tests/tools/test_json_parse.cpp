/*
 * Checks the project's JSON parser against the library's own, which serves as the reference for
 * both accepted trees and refused texts. A recursive comparison walks the two trees side by side,
 * including number kinds and member order. Further tests fix what the comparison alone would leave
 * unsaid: where a repeated key ends up, the exact nesting limit, and large wide or deep texts. A
 * refused text comes back as a discarded value, so that is asked before a tree is used.
 */
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tools/json_text.h"
#include "tools/json_tree_builder.h"

namespace tarvex {
namespace {

using ordered_json = nlohmann::ordered_json;

// The same tree down to each number's kind, which dump() and == do not tell
// apart (1 as signed or unsigned).
void expect_same_tree(const ordered_json& ours, const ordered_json& theirs, const std::string& where) {
    // A failed ASSERT leaves only this call, so after a mismatch in one child the caller still
    // goes on to its siblings.
    ASSERT_EQ(ours.type(), theirs.type()) << where;
    if (ours.is_object()) {
        // The loop tests only b against its end, so equal sizes are what keep a within its own
        // object.
        ASSERT_EQ(ours.size(), theirs.size()) << where;
        auto a = ours.begin();
        for (auto b = theirs.begin(); b != theirs.end(); ++a, ++b) {
            // Members are compared by position, so {"a":1,"b":2} and {"b":2,"a":1} count as
            // different.
            ASSERT_EQ(a.key(), b.key()) << where;
            expect_same_tree(a.value(), b.value(), where + "." + a.key());
        }
    } else if (ours.is_array()) {
        ASSERT_EQ(ours.size(), theirs.size()) << where;
        for (std::size_t i = 0; i < ours.size(); ++i)
            expect_same_tree(ours[i], theirs[i], where + "[" + std::to_string(i) + "]");
    } else {
        ASSERT_EQ(ours, theirs) << where;
    }
}

std::string wide_object_with_repeats() {
    // Repeats before and after the point where members get an index.
    std::string text = "{";
    // Writes k0 to k39, each with its number as value; the three repeats that follow add no
    // members, so the parsed object has 40.
    for (int i = 0; i < 40; ++i)
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    return text + R"("k3":"again","k30":[1],"k0":{"last":true}})";
}

TEST(JsonParse, SameTreeAsTheLibrarysOwnParser) {
    // Besides plain values this holds the edges of the 64-bit integers, a number too large for a
    // double, repeated and empty keys, and texts with trailing content, raw control characters or
    // invalid UTF-8. No result is written down: the library's answer decides.
    const std::vector<std::string> texts = {
        "null", "true", " -5 ", "18446744073709551615", "-9223372036854775808", "1.50", "1e400", "0.0",
        R"("\u00e9\ud83d\ude00 é")", "[]", "{}", R"([1,[2,[3,{}]],{"a":[]}])", R"({"b":1,"a":2})",
        R"({"a":1,"b":2,"a":3})", R"({"a":{"x":1},"a":[2],"c":null})", R"({"":1,"":2})",
        wide_object_with_repeats(),
        // not JSON
        "", " ", "{", "[1,]", R"({"a":1,})", R"({"a":1}x)", R"({"a" 1})", "\"\xff\"", "01", "[1] [2]",
        "{\"a\":\"\x01\"}", "/* c */ 1", "NaN"};
    for (const std::string& text : texts) {
        const ordered_json ours = parse_json_or_discarded(text);
        // The false turns exceptions off, so bad text gives a discarded value here too and both
        // sides can be compared.
        const ordered_json theirs = ordered_json::parse(text, nullptr, false);
        ASSERT_EQ(ours.is_discarded(), theirs.is_discarded()) << text;
        if (!ours.is_discarded())
            expect_same_tree(ours, theirs, text);
    }
}

TEST(JsonParse, RepeatedKeyKeepsItsFirstPlaceAndLastValue) {
    const ordered_json parsed = parse_json_or_discarded(wide_object_with_repeats());
    ASSERT_EQ(parsed.size(), 40u);
    auto member = parsed.begin();
    EXPECT_EQ(member.key(), "k0");
    EXPECT_EQ(member.value(), ordered_json({{"last", true}}));
    EXPECT_EQ(parsed["k3"], "again");
    EXPECT_EQ(parsed["k30"], ordered_json::array({1}));
    // k30 was repeated at the end of the text, but it still stands at index 30, where it first
    // appeared.
    EXPECT_EQ(std::next(parsed.begin(), 30).key(), "k30");
}

TEST(JsonParse, NestingBeyondTheLimitIsRefused) {
    const std::size_t limit = JsonTreeBuilder::kMaxDepth;
    // Depth counts the open brackets: 3 gives "[[[]]]", with an empty array innermost.
    const std::function<std::string(std::size_t)> arrays = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    // Depth 2 gives {"a":{"a":1,"b":2},"b":2}. The member after each child shows that the builder
    // returns to the right parent once the child is closed.
    const std::function<std::string(std::size_t)> objects = [](std::size_t depth) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i)
            text += R"({"a":)";
        text += "1";
        for (std::size_t i = 0; i < depth; ++i)
            text += R"(,"b":2})";
        return text;
    };
    for (const auto& nest : {arrays, objects}) {
        const ordered_json deepest = parse_json_or_discarded(nest(limit));
        ASSERT_FALSE(deepest.is_discarded());
        const ordered_json* inner = &deepest;
        // Starts at 1 because deepest is already the first level; limit - 1 steps down reach the
        // innermost container.
        for (std::size_t i = 1; i < limit; ++i)
            inner = inner->is_array() ? &(*inner)[0] : &(*inner)["a"];
        EXPECT_TRUE(inner->is_array() ? inner->empty() : (*inner)["a"] == 1);
        // One level more is enough to be refused, so the limit itself is the last depth accepted.
        EXPECT_TRUE(parse_json_or_discarded(nest(limit + 1)).is_discarded());
        EXPECT_TRUE(parse_json_or_discarded(nest(100000)).is_discarded());
    }
}

TEST(JsonParse, LargeTextsOfEveryShape) {
    // Shapes that made the library's own tree builder take time growing with
    // the square of the text: many members, and members after deep children.
    std::string wide = "{";
    for (int i = 0; i < 100000; ++i)
        wide += "\"key" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // Repeats an early key after 100000 members: the value at index 7 changes, while key99999
    // stays last.
    wide += R"("key7":"last"})";
    const ordered_json parsed_wide = parse_json_or_discarded(wide);
    ASSERT_EQ(parsed_wide.size(), 100000u);
    EXPECT_EQ(std::next(parsed_wide.begin(), 7).value(), "last");
    EXPECT_EQ(std::prev(parsed_wide.end()).value(), 99999);

    std::string deep;
    const std::size_t depth = JsonTreeBuilder::kMaxDepth;
    for (std::size_t i = 0; i < depth; ++i)
        deep += R"({"child":)";
    deep += "0";
    // Closes the objects from the innermost outward, giving each 50 members after its child. Their
    // value is the closing step, so the innermost holds 0 and the root depth - 1.
    for (std::size_t i = 0; i < depth; ++i) {
        for (int m = 0; m < 50; ++m)
            deep += ",\"m" + std::to_string(m) + "\":" + std::to_string(i);
        deep += "}";
    }
    const ordered_json parsed_deep = parse_json_or_discarded(deep);
    ASSERT_FALSE(parsed_deep.is_discarded());
    // The root has "child" and m0 to m49, which makes 51.
    EXPECT_EQ(parsed_deep.size(), 51u);
    EXPECT_EQ(parsed_deep["m49"], depth - 1);
}

}  // namespace
}  // namespace tarvex
