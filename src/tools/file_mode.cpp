/*
 * Converts permission bits to and from text, keeping no state between calls. Both directions share
 * one letter table and bit order, so modes up to 0777 survive a round trip; the s and t letters
 * are written but not read back.
 */
#include "tools/file_mode.h"

#include <array>

namespace tarvex {
namespace {

constexpr std::array<char, 3> kLetters = {'r', 'w', 'x'};

}  // namespace

std::optional<std::uint32_t> parse_file_mode(const std::string& text) {
    if (text.size() == 9) {
        std::uint32_t mode = 0;
        for (std::size_t i = 0; i < 9; ++i) {
            const char c = text[i];
            const char letter = kLetters[i % 3];
            // Place 0 is the owner's read bit, 0400, and place 8 is 0001: "rw-r-----" gives 0640.
            const std::uint32_t bit = 1u << (8 - i);
            if (c == letter)
                mode |= bit;
            else if (c != '-')
                return std::nullopt;
        }
        return mode;
    }
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    std::uint32_t mode = 0;
    for (char c : text) {
        if (c < '0' || c > '7')
            return std::nullopt;
        mode = mode * 8 + static_cast<std::uint32_t>(c - '0');
    }
    if (mode > 07777)
        return std::nullopt;
    return mode;
}

std::string file_mode_letters(std::uint32_t mode) {
    std::string text(9, '-');
    for (std::size_t i = 0; i < 9; ++i) {
        if (mode & (1u << (8 - i)))
            text[i] = kLetters[i % 3];
    }
    // Execute places carry setuid (owner), setgid (group) and sticky (other).
    const std::array<std::pair<std::uint32_t, char>, 3> special = {
        {{04000, 's'}, {02000, 's'}, {01000, 't'}}};
    for (std::size_t who = 0; who < 3; ++who) {
        if (mode & special[who].first) {
            char& place = text[who * 3 + 2];
            // Upper case shows a special bit without execute: 04755 gives "rwsr-xr-x", 01666 gives
            // "rw-rw-rwT".
            place = place == 'x' ? special[who].second : static_cast<char>(special[who].second - 'a' + 'A');
        }
    }
    return text;
}

}  // namespace tarvex
