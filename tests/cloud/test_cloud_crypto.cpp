/*
 * Checks the text and crypto helpers as plain functions, with no server or database behind them.
 * Literal input goes in and the result is compared exactly; where a value is random, as with
 * salted hashes and random_hex, only its prefix, length or difference is checked. The tests share
 * no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "cloud/cloud_crypto.h"
#include "cloud/mailer.h"
#include "tools/html_text.h"

namespace tarvex {
namespace {

TEST(CloudText, FormDecodingTakesMalformedEscapesLiterally) {
    const struct {
        const char* text;
        // A std::map holds one value per key, so k=1&k=2 keeps only the 2, and a bare flag gets an
        // empty value.
        std::map<std::string, std::string> fields;
    } cases[] = {
        {"a=1&b=x+y%21", {{"a", "1"}, {"b", "x y!"}}},
        {"state=%E2%9C%93&&flag", {{"state", "\xE2\x9C\x93"}, {"flag", ""}}},
        {"x=%4", {{"x", "%4"}}},
        {"x=%zz%", {{"x", "%zz%"}}},
        {"k=1&k=2", {{"k", "2"}}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(form_decode(c.text), c.fields) << c.text;
}

TEST(CloudText, HtmlEscapingCoversTextAndAttributes) {
    EXPECT_EQ(html_escape("<a href=\"x\" title='y'>&</a>"),
              "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;&lt;/a&gt;");
}

TEST(CloudText, MailAddressesCannotCarryHeadersOrSeveralRecipients) {
    EXPECT_TRUE(is_mail_address("ann@example.org"));
    for (const char* bad : {"", "ann", "@example.org", "ann@", "a@b@c", "ann@x.org\r\nBcc: e@x.org",
                            "a b@x.org", "<a@x.org>", "a@x.org,b@x.org"})
        EXPECT_FALSE(is_mail_address(bad)) << bad;
}

TEST(CloudCrypto, PasswordHashesAreSaltedArgon2idAndVerify) {
    const std::string first = hash_password("correct horse"), second = hash_password("correct horse");
    EXPECT_EQ(first.rfind("$argon2id$", 0), 0u);
    EXPECT_NE(first, second);
    EXPECT_TRUE(verify_password(first, "correct horse"));
    // One trailing space makes another password: input must not be trimmed before hashing.
    EXPECT_FALSE(verify_password(first, "correct horse "));
    // A malformed hash gives false, not an exception.
    EXPECT_FALSE(verify_password("not a hash", "x"));
}

TEST(CloudCrypto, SignaturesFollowHmacSha256) {
    // RFC 4231, test case 2.
    EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_TRUE(constant_time_equals("abc", "abc"));
    EXPECT_FALSE(constant_time_equals("abc", "abd"));
    EXPECT_FALSE(constant_time_equals("abc", "ab"));
    // Each byte becomes two hex digits, so 32 bytes give 64.
    EXPECT_EQ(random_hex(32).size(), 64u);
}

}  // namespace
}  // namespace tarvex
