#pragma once

#include <filesystem>
#include <string>

namespace tarvex::test {

// Small file helpers of the tests; any thread.

// Writes `text` as the whole file, creating missing parent folders.
void write_text_file(const std::filesystem::path& path, const std::string& text);
// The whole file's bytes ("" when it cannot be read).
std::string read_text_file(const std::filesystem::path& path);

}  // namespace tarvex::test
