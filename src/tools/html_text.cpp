/*
 * Replaces markup characters in a single pass over the input, so the "&" of a reference just
 * written is not escaped again.
 */
#include "tools/html_text.h"

namespace tarvex {

std::string html_escape(std::string_view text, std::string_view apostrophe) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                // Appended as given, so the caller must pass a finished reference.
                out += apostrophe;
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace tarvex
