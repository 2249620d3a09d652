/*
 * Joins string literals at compile time into three result pages that share one head and one tail,
 * then fills the single placeholder that two of them hold at run time. Each value is escaped for
 * the spot where it lands: the failure message as HTML text, the redirect address as part of a
 * JavaScript string. The close-window success page has no placeholder and goes out as it stands.
 */
#include "templs/signin_pages.h"

#include <cstdio>

#include "templs/page_style.h"
#include "tools/html_text.h"

namespace tarvex {
namespace {

// `title` must be a string literal, since the page is built by joining adjacent literals. The
// <main> element is left open here and closed by TX_PAGE_TAIL, so the two belong together around
// the page's content.
#define TX_PAGE_HEAD(title)                                                                          \
    "<!DOCTYPE html>\n"                                                                              \
    "<html lang=\"en\">\n"                                                                           \
    "<head>\n"                                                                                       \
    "  <meta charset=\"UTF-8\">\n"                                                                   \
    "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0, maximum-scale=1.0, " \
    "user-scalable=no\">\n"                                                                          \
    "  <meta name=\"theme-color\" content=\"#000000\">\n"                                            \
    "  <title>" title                                                                                \
    "</title>\n"                                                                                     \
    "  <style>" TARVEX_PAGE_CSS                                                                      \
    "</style>\n"                                                                                     \
    "</head>\n"                                                                                      \
    "<body>\n"                                                                                       \
    "  <main class=\"center\">\n"

// `script` is a literal too and goes in unescaped.
#define TX_PAGE_TAIL(script) \
    "  </main>\n"            \
    "  <script>" script      \
    "</script>\n"            \
    "</body>\n"              \
    "</html>\n"

// Replaces the first "{name}" of the template; the value is not searched
// again, so a message cannot bring in a placeholder of its own.
std::string fill_placeholder(std::string_view page, std::string_view placeholder, const std::string& value) {
    // The templates are shared constants, so the replacement works on a copy.
    std::string out(page);
    const std::size_t at = out.find(placeholder);
    // A template without the placeholder comes back unchanged.
    if (at != std::string::npos)
        out.replace(at, placeholder.size(), value);
    return out;
}

}  // namespace

const char* const template_signin_success_close =
    TX_PAGE_HEAD("Success") "    <h4>Success. You can close this window now.</h4>\n" TX_PAGE_TAIL(
        "setTimeout(function () { window.close(); }, 50);");

// "{url}" stands between double quotes inside the script, so its value has to pass through
// escape_script_string.
const char* const template_signin_success_redirect =
    TX_PAGE_HEAD("Success") "    <h4>Success. You will be redirected to the app</h4>\n" TX_PAGE_TAIL(
        "setTimeout(function () { window.location.href = \"{url}\"; }, 1000);");

// "{msg}" is element text, so it needs HTML escaping instead. The style sheet colours an h3 in
// <main> red, while the h4 of the success pages keeps the normal colour.
const char* const template_signin_failed_close = TX_PAGE_HEAD(
    "Sign-in failed") "    <h3>{msg}</h3>\n" TX_PAGE_TAIL("setTimeout(function () { window.close(); }, 50);");

#undef TX_PAGE_HEAD
#undef TX_PAGE_TAIL

std::string escape_script_string(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, because a signed char would make bytes from 0x80 up negative and so catch them
        // in the `c < 0x20` test.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // U+2028 and U+2029 end a line in older script engines.
        if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
             static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            // Two steps here and one from the loop pass the whole three-byte sequence.
            i += 2;
        } else if (c < 0x20 || c == '"' || c == '\'' || c == '\\' || c == '<' || c == '>' || c == '&' ||
                   c == 0x7f) {
            // A backslash, "u", four digits and the closing zero take seven bytes.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string render_signin_failed_page(std::string_view message) {
    return fill_placeholder(template_signin_failed_close, "{msg}", html_escape(message, "&#x27;"));
}

std::string render_signin_redirect_page(std::string_view url) {
    return fill_placeholder(template_signin_success_redirect, "{url}", escape_script_string(url));
}

}  // namespace tarvex
