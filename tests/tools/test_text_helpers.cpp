/*
 * Checks the text helpers: random strings, base-62 numbers and keys, byte sizes, terminal colours,
 * integers read from JSON, timestamps, user agents, JSON text and base64. The tests share no state
 * and can run in any order. Fixed inputs are compared with literal results, while random and
 * clock-based ones are checked by their length and characters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "tools/json_text.h"
#include "tools/tools.h"

namespace tarvex {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(RandomText, AlphabetsAndLengths) {
    const std::string s = getRandomString(60);
    ASSERT_EQ(s.size(), 60u);
    EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c); }));
    const std::string l = getRandomLowers(32);
    ASSERT_EQ(l.size(), 32u);
    EXPECT_TRUE(std::none_of(l.begin(), l.end(), [](unsigned char c) { return std::isupper(c); }));
    EXPECT_EQ(getRandomString().size(), 8u);
    EXPECT_NE(getRandomString(64), getRandomString(64));

    // Over many draws every symbol of the alphabet shows up.
    std::string many = getRandomString(20000);
    // unique drops only adjacent repeats, so the characters are sorted first; 26 lower-case
    // letters, 26 upper-case letters and 10 digits leave 62.
    std::sort(many.begin(), many.end());
    many.erase(std::unique(many.begin(), many.end()), many.end());
    EXPECT_EQ(many.size(), 62u);
}

TEST(Base62, Digits) {
    struct Case {
        std::uint64_t value;
        const char* expected;
    };
    // Digits run 0-9, a-z, A-Z, so 10 is a and 61 is Z. 255 is 4 * 62 + 7, hence 47, and 3843 is
    // 62 * 62 - 1, the largest two-digit value.
    for (const Case& c : {Case{0, "0"}, Case{9, "9"}, Case{10, "a"}, Case{61, "Z"}, Case{62, "10"},
                          Case{255, "47"}, Case{3843, "ZZ"}}) {
        EXPECT_EQ(n10to62(c.value), c.expected) << c.value;
    }
    EXPECT_EQ(n16to62("ff"), "47");
    EXPECT_EQ(n16to62("0"), "0");
    EXPECT_EQ(n16to62("FF"), n16to62("00ff"));
    EXPECT_THROW(n16to62("xyz"), std::invalid_argument);
}

TEST(Base62, KeysOfTexts) {
    EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    // The key is the MD5 digest read as one hexadecimal number and written in base 62.
    EXPECT_EQ(get_key("abc"), "4nJuKtAZ87fzTO8HBwio6e");
    EXPECT_EQ(get_key(""), n16to62("d41d8cd98f00b204e9800998ecf8427e"));
    // A digest wider than 64 bits must not be truncated: the key of a 128-bit
    // value has 21 or 22 digits unless its top digits are zero.
    EXPECT_GE(get_key("/srv/app").size(), 20u);
    EXPECT_LE(get_key("/srv/app").size(), 22u);
    // The key's own conversion (ten digits at a time) against the plain long
    // division, over paths like those of a tree.
    for (int i = 0; i < 500; ++i) {
        const std::string path = "/home/u/proj/mod" + std::to_string(i) + "/file.c";
        EXPECT_EQ(get_key(path), n16to62(md5_hex(path))) << path;
    }
}

TEST(ConvertBytes, UnitsAndRounding) {
    struct Case {
        double size;
        const char* expected;
    };
    const double tib = 1024.0 * 1024 * 1024 * 1024;
    // The results fit a quotient rounded to two decimals whose fraction is then dropped: 1048570 /
    // 1024 is 1023.994 and gives 1023, while 1048571 / 1024 is 1023.9951 and gives 1024. The unit
    // is picked before rounding, so that stays KB, and GB is the largest unit.
    for (const Case& c : {Case{0, "0 B"}, Case{1023, "1023 B"}, Case{1024, "1 KB"}, Case{1536, "1 KB"},
                          Case{2047, "2 KB"}, Case{1048570, "1023 KB"}, Case{1048571, "1024 KB"},
                          Case{1048576, "1 MB"}, Case{1073741824, "1 GB"}, Case{5 * tib, "5120 GB"}}) {
        EXPECT_EQ(convert_bytes(c.size), c.expected) << c.size;
    }
}

TEST(ColorizeText, ForegroundInsideBackground) {
    const std::string esc = "\x1b";
    // The background opens first and each colour adds its own reset, so two colours end in two
    // resets.
    EXPECT_EQ(colorizeText("Task", "cyan", "gray"),
              esc + "[40m" + esc + "[36mTask" + esc + "[0m" + esc + "[0m");
    EXPECT_EQ(colorizeText("Task", "red"), esc + "[31mTask" + esc + "[0m");
    EXPECT_EQ(colorizeText("Task", {}, "white"), esc + "[47mTask" + esc + "[0m");
    // gray is a background only; unknown names are ignored.
    EXPECT_EQ(colorizeText("Task", "gray"), "Task");
    EXPECT_EQ(colorizeText("Task", "orange", "pink"), "Task");
}

TEST(Intget, Table) {
    struct Case {
        json value;
        std::optional<long long> expected;
    };
    // Fractions are cut toward zero, and text may have outer spaces and a sign but must otherwise
    // be a whole number. Twenty nines exceed long long, so they give no value rather than a
    // wrapped one.
    const std::vector<Case> cases = {
        {json(12), 12},
        {json(-7), -7},
        {json(2.9), 2},
        {json(-2.9), -2},
        {json(" 12 "), 12},
        {json("+5"), 5},
        {json("-5"), -5},
        {json("3a"), std::nullopt},
        {json(""), std::nullopt},
        {json("1.5"), std::nullopt},
        {json::array({1}), std::nullopt},
        {json::object(), std::nullopt},
        {json(nullptr), std::nullopt},
        {json("99999999999999999999"), std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(intget(c.value), c.expected) << c.value.dump();
    }
    EXPECT_EQ(intget(json("x"), 10), 10);
}

TEST(Datetime, ZeroMeansNowNegativeStaysNumber) {
    // A negative time is not turned into a date: its whole part comes back as text.
    EXPECT_EQ(getDatetimeStrFromTimestamp(-5.5), "-5");
    const std::string now = getDatetimeStrFromTimestamp(0);
    EXPECT_EQ(now.size(), 19u);
    EXPECT_NE(now.substr(0, 4), "1970");
    EXPECT_EQ(getDatetimeStrFromTimestamp(), now.substr(0, 0) + getDatetimeStrFromTimestamp(std::nullopt));
}

TEST(UserAgent, PlatformTexts) {
    // Linux is presented as a Mac, with the dots of its release turned into underscores.
    EXPECT_EQ(make_user_agent("Linux", "6.1.0", "x86_64", "3.9.23"),
              "Mozilla/5.0 (Macintosh; Intel Mac OS X 6_1_0; x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/126.0.0.0 Safari/537.36 TarvexDesktop/3.9.23");
    EXPECT_NE(make_user_agent("Windows", "10", "AMD64", "1").find("(Windows NT 10; AMD64)"),
              std::string::npos);
    EXPECT_NE(make_user_agent("FreeBSD", "14.0", "amd64", "1").find("(FreeBSD 14.0; amd64)"),
              std::string::npos);
    const std::string here = get_custom_user_agent();
    EXPECT_EQ(here.find("Linux"), std::string::npos);
    EXPECT_NE(here.find("Macintosh; Intel Mac OS X "), std::string::npos);
    EXPECT_TRUE(here.ends_with("TarvexDesktop/3.9.23"));
}

TEST(JsonText, SpacedAndSortedForms) {
    ordered_json record = {{"type", "data"}, {"uniqueKey", "w"}, {"data", "é😀"}, {"n", {1, 2}}};
    // Keys keep their insertion order and non-ASCII text is escaped; the emoji lies above U+FFFF,
    // so it takes a surrogate pair.
    EXPECT_EQ(to_spaced_json(record),
              R"({"type": "data", "uniqueKey": "w", "data": "\u00e9\ud83d\ude00", "n": [1, 2]})");
    ordered_json sig = {{"ua", "x y"}, {"cid", "c"}, {"tbh", "t"}, {"nonce", "n"}};
    EXPECT_EQ(to_sorted_compact_json(sig), R"({"cid":"c","nonce":"n","tbh":"t","ua":"x y"})");
    EXPECT_EQ(to_spaced_json(ordered_json::object()), "{}");
}

TEST(Base64, RoundTripsBinary) {
    // The lengths 0 to 4 cover each padding case; the explicit length keeps the leading zero byte
    // in the last string.
    for (std::string bytes : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                              std::string("\0\xff\x10\n", 4)}) {
        EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
    }
    EXPECT_EQ(base64_encode("abcd"), "YWJjZA==");
    EXPECT_THROW(base64_decode("abc"), std::invalid_argument);
    EXPECT_THROW(base64_decode("a!c="), std::invalid_argument);
}

}  // namespace
}  // namespace tarvex
