#include "sshutils/shell_output.h"

#include <utility>

#include "sshutils/shell_text.h"

namespace tarvex {

namespace {

bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

void ShellOutput::append(std::string_view text) {
    line_break_ = line_break_ || tarvex::has_line_break(text);
    text_.append(text);
    // Trimmed only once the text is twice the limit, so that the copy is
    // paid once per `limit` bytes appended, not on every append.
    if (text_.size() <= 2 * limit_)
        return;
    std::size_t cut = text_.size() - limit_;
    while (cut < text_.size() && is_continuation(text_[cut]))
        ++cut;
    text_.erase(0, cut);
}

void ShellOutput::clear() {
    text_.clear();
    line_break_ = false;
}

std::string ShellOutput::take() {
    line_break_ = false;
    return std::exchange(text_, {});
}

}  // namespace tarvex
