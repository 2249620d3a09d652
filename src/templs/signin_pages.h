#pragma once

#include <string>
#include <string_view>

namespace tarvex {

// The three sign-in result pages, as sent to the browser once their
// placeholders are filled: "{msg}" (the failure text) and "{url}" (where the
// redirect page goes). Pure; any thread.
extern const char* const template_signin_success_close;
extern const char* const template_signin_success_redirect;
extern const char* const template_signin_failed_close;

// The text as the body of a double-quoted JavaScript string inside an HTML
// <script> element: quotes, backslashes, line breaks, "<", ">" and "&" are
// written as escapes, so the text can neither end the string nor the element.
std::string escape_script_string(std::string_view text);

// The failure page with `message` shown as text.
std::string render_signin_failed_page(std::string_view message);
// The redirect page that loads `url` after one second.
std::string render_signin_redirect_page(std::string_view url);

}  // namespace tarvex
