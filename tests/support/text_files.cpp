/*
 * Writes and reads whole files in binary mode, so that line ends stay as they are.
 */
#include "support/text_files.h"

#include <fstream>
#include <iterator>

namespace tarvex::test {

void write_text_file(const std::filesystem::path& path, const std::string& text) {
    // A bare name such as "a.txt" has no parent folder to create.
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace tarvex::test
