#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvex {

// Decoded shell output gathered for the next status decision.
//
// A decision looks only at whether the output holds a line break and how it
// ends. Output grows long only while held back from a shell found busy, that
// is while a command prints, and a decision on a busy shell drops it; the
// finished hook, called when the shell is free again, gets the end. So a
// long burst keeps only its last `limit` to 2 x `limit` bytes: a command
// printing fast cannot make the read loop hold megabytes between decisions.
// Read loop only.
class ShellOutput {
  public:
    static constexpr std::size_t kDefaultLimit = 256 * 1024;

    explicit ShellOutput(std::size_t limit = kDefaultLimit) : limit_(limit) {}

    // Appends complete UTF-8 text; the kept end starts on a character.
    void append(std::string_view text);
    void clear();
    // Gives the text and leaves this empty.
    std::string take();

    bool empty() const { return text_.empty(); }
    // True when anything appended since the last clear held a CR or LF, even
    // if that part is no longer kept.
    bool has_line_break() const { return line_break_; }
    const std::string& text() const { return text_; }

  private:
    std::size_t limit_;
    std::string text_;
    bool line_break_ = false;
};

}  // namespace tarvex
