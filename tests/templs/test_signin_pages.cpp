// The sign-in result pages and their placeholders' escaping.
#include <gtest/gtest.h>

#include "templs/signin_pages.h"

namespace tarvex {
namespace {

bool has(const std::string& page, const std::string& part) {
    return page.find(part) != std::string::npos;
}

TEST(SigninPages, SharedFrameTitlesHeadingsAndScripts) {
    struct Case {
        std::string page;
        const char* title;
        const char* heading;
        const char* script;
    };
    const Case cases[] = {
        {template_signin_success_close, "<title>Success</title>",
         "<h4>Success. You can close this window now.</h4>", "window.close(); }, 50);"},
        {template_signin_success_redirect, "<title>Success</title>",
         "<h4>Success. You will be redirected to the app</h4>",
         "window.location.href = \"{url}\"; }, 1000);"},
        {template_signin_failed_close, "<title>", "<h3>{msg}</h3>", "window.close(); }, 50);"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(c.page.starts_with("<!DOCTYPE html>\n<html lang=\"en\">"));
        EXPECT_TRUE(has(c.page, "<meta charset=\"UTF-8\">"));
        EXPECT_TRUE(has(c.page,
                        "content=\"width=device-width, initial-scale=1.0, maximum-scale=1.0, "
                        "user-scalable=no\""));
        EXPECT_TRUE(has(c.page, "<meta name=\"theme-color\" content=\"#000000\">"));
        // Styled by the page itself: nothing is loaded from elsewhere.
        EXPECT_TRUE(has(c.page, "<style>:root{color-scheme:dark}"));
        EXPECT_FALSE(has(c.page, "<link")) << c.title;
        EXPECT_FALSE(has(c.page, "https://")) << c.title;
        EXPECT_TRUE(has(c.page, "<main class=\"center\">"));
        EXPECT_TRUE(has(c.page, c.title)) << c.title;
        EXPECT_TRUE(has(c.page, c.heading)) << c.heading;
        EXPECT_TRUE(has(c.page, c.script)) << c.script;
        // A missing closing tag makes the left find return npos, the largest value, so this also
        // fails when the box is never closed.
        EXPECT_LT(c.page.find("</main>"), c.page.find("<script>")) << "the script follows the box";
    }
}

TEST(SigninPages, MessageIsShownAsText) {
    // The {url} in the message must come out unchanged: text put in for one placeholder is not
    // searched for another.
    const std::string page = render_signin_failed_page("Bad <b>code</b> & \"quotes\" {url} 'x'");
    EXPECT_TRUE(
        has(page, "<h3>Bad &lt;b&gt;code&lt;/b&gt; &amp; &quot;quotes&quot; {url} &#x27;x&#x27;</h3>"))
        << page;
}

TEST(SigninPages, AddressCannotLeaveItsString) {
    struct Case {
        const char* url;
        const char* written;
    };
    const Case cases[] = {
        {"https://h.example:8443/index.html", "\"https://h.example:8443/index.html\""},
        {"x\";alert(1);//", "\"x\\u0022;alert(1);//\""},
        {"</script><script>alert(1)</script>",
         "\"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\""},
        {"a\\b\nc'&\xe2\x80\xa8", "\"a\\u005cb\\u000ac\\u0027\\u0026\\u2028\""},
    };
    for (const Case& c : cases) {
        const std::string page = render_signin_redirect_page(c.url);
        EXPECT_TRUE(has(page, std::string("window.location.href = ") + c.written + ";")) << page;
    }
}

}  // namespace
}  // namespace tarvex
