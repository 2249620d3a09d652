#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarvex {

// A file's permission bits as people write them: octal ("755", "0644",
// "4755") or the nine letters of `ls -l` ("rwxr-xr-x", "-" or a letter in
// each place). Nothing for anything else, and for bits beyond 07777.
std::optional<std::uint32_t> parse_file_mode(const std::string& text);

// The nine letters of `ls -l` for the lower bits of `mode` (setuid, setgid
// and sticky bits as s/S and t/T, as ls shows them).
std::string file_mode_letters(std::uint32_t mode);

}  // namespace tarvex
