#pragma once

#include <string>
#include <string_view>

#include "server/http_message.h"

namespace tarvex {

// The account service's plain pages: server-rendered HTML without scripts.
// `body_html` is already escaped markup; callers escape every value with
// html_escape(). Pure; any thread.
HttpReply html_page(int status, std::string_view title, std::string_view body_html);

// The sign-in form for a sign-in state, with an optional message to show.
// It names `tbh`, the backend host that the sign-in will go to, before the
// password is typed.
HttpReply signin_form_page(const std::string& state, const std::string& tbh, const std::string& email,
                           bool allow_signup, std::string_view message);

// After a sign-up: the form for the code that was mailed to `email`.
HttpReply signup_code_page(const std::string& state, const std::string& tbh, const std::string& email,
                           const std::string& code, std::string_view message);

}  // namespace tarvex
