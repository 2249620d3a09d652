// Permission modes as people type them and as ls shows them.
#include <gtest/gtest.h>

#include "tools/file_mode.h"

namespace tarvex {
namespace {

// Checks both directions between permission bits and text: parsing what a person types, in octal
// or as nine letters, and writing a mode as ls shows it. The two are not exact inverses, since
// rwsr-xr-x is written for 04755 but refused as input.
TEST(FileMode, ParsesOctalAndLettersAndRefusesTheRest) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> mode;
    };
    const Case cases[] = {
        {"755", 0755},
        {"0644", 0644},
        {"4755", 04755},
        {"7777", 07777},
        {"rwxr-xr-x", 0755},
        {"rw-------", 0600},
        {"---------", 0},
        {"r--r--r--", 0444},
        {"", std::nullopt},
        {"8", std::nullopt},
        {"17777", std::nullopt},
        {"-755", std::nullopt},
        {"rwxrwxrw", std::nullopt},
        {"xwrr-xr-x", std::nullopt},
        {"rwsr-xr-x", std::nullopt},
        {"75 5", std::nullopt},
        {"0x1ed", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_file_mode(c.text), c.mode) << '"' << c.text << '"';
}

TEST(FileMode, LettersAsLsShowsThem) {
    struct Case {
        std::uint32_t mode;
        const char* letters;
    };
    // A special bit replaces the execute letter of its group, in lower case when execute is set
    // too: 01777 ends in t, while 01776 lacks the last x and ends in T.
    const Case cases[] = {
        {0755, "rwxr-xr-x"},  {0600, "rw-------"},  {0, "---------"},     {04755, "rwsr-xr-x"},
        {04644, "rwSr--r--"}, {02750, "rwxr-s---"}, {01777, "rwxrwxrwt"}, {01776, "rwxrwxrwT"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(file_mode_letters(c.mode), c.letters) << std::oct << c.mode;
}

}  // namespace
}  // namespace tarvex
