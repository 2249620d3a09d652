/*
 * Builds the account service's HTML replies from strings. html_page() wraps a body in the common
 * frame and sets the headers that the pages share; the two form pages assemble their body from
 * destination(), message_html() and a form, then pass it on. Both forms post to /email-oauth and
 * carry the sign-in state in a hidden field, with the pressed button's mode value telling the
 * handler which step is meant.
 */
#include "cloud/cloud_pages.h"

#include "cloud/cloud_crypto.h"
#include "templs/page_style.h"
#include "tools/html_text.h"

namespace tarvex {

HttpReply html_page(int status, std::string_view title, std::string_view body_html) {
    std::string html =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">"
        "<title>" +
        html_escape(title) + "</title><style>" TARVEX_PAGE_CSS "</style></head><body><main><h1>" +
        html_escape(title) + "</h1>\n" + std::string(body_html) + "\n</main></body></html>\n";
    HttpReply reply = HttpReply::text(status, std::move(html), "text/html; charset=UTF-8");
    // The pages carry one-time values and account data.
    reply.set_header("Cache-Control", "no-store");
    reply.set_header("X-Frame-Options", "DENY");
    // With default-src 'none' the browser loads no script, image or frame for the page;
    // 'unsafe-inline' is needed for the style element above.
    reply.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
    // The address of a page can hold a sign-in state or code in its query; this keeps it out of
    // the Referer header.
    reply.set_header("Referrer-Policy", "no-referrer");
    return reply;
}

namespace {

std::string destination(const std::string& tbh) {
    return "<p>You are signing in to <b>" + html_escape(tbh) + "</b>.</p>\n";
}

// An empty message adds no markup, so callers append the result without a test.
std::string message_html(std::string_view message) {
    return message.empty() ? std::string() : "<p class=\"error\">" + html_escape(message) + "</p>\n";
}

}  // namespace

HttpReply signin_form_page(const std::string& state, const std::string& tbh, const std::string& email,
                           bool allow_signup, std::string_view message) {
    std::string body = destination(tbh) + message_html(message);
    body +=
        "<form method=\"post\" action=\"/email-oauth\">"
        "<input type=\"hidden\" name=\"state\" value=\"" +
        html_escape(state) +
        "\">"
        "<label>E-mail <input type=\"email\" name=\"email\" required value=\"" +
        html_escape(email) +
        "\"></label>"
        "<label>Password <input type=\"password\" name=\"password\" required></label>"
        "<button type=\"submit\" name=\"mode\" value=\"signin\">Sign in</button>";
    if (allow_signup)
        body += " <button type=\"submit\" name=\"mode\" value=\"signup\">Create account</button>";
    body += "</form>";
    // A message means that the last submission was refused, hence status 400; a caller may set
    // another status on the reply afterwards.
    return html_page(message.empty() ? 200 : 400, "Sign in to Tarvex", body);
}

HttpReply signup_code_page(const std::string& state, const std::string& tbh, const std::string& email,
                           const std::string& code, std::string_view message) {
    std::string body = destination(tbh) + message_html(message);
    body += "<p>We sent a message to <b>" + html_escape(email) +
            "</b>. Enter the code it gives to finish creating your account.</p>\n"
            "<form method=\"post\" action=\"/email-oauth\">"
            "<input type=\"hidden\" name=\"state\" value=\"" +
            html_escape(state) +
            "\">"
            "<label>Code <input name=\"code\" required autocomplete=\"one-time-code\" value=\"" +
            html_escape(code) +
            "\"></label>"
            "<button type=\"submit\" name=\"mode\" value=\"confirm\">Confirm</button></form>";
    return html_page(message.empty() ? 200 : 400, "Confirm your e-mail address", body);
}

}  // namespace tarvex
