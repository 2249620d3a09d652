#include "sshutils/shell_output.h"
#include "sshutils/shell_text.h"
#include "sshutils/ssh_connect.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace tarvex {
namespace {

TEST(ShellText, RemovesControlSequencesOnly) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"\x1b[01;32mroot@db1\x1b[00m:~# ", "root@db1:~# "},
        {"a\x1b[?2004hb", "ab"},
        {"\x1b]0;title\x07$ ", "\x1b]0;title\x07$ "},  // window title stays
        {"\x1b[12", "\x1b[12"},                        // unfinished sequence stays
        {"\x1b[1;2 q", ""},                            // intermediate byte
        {"x\x1b", "x\x1b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(remove_ansi_color_codes(c.in), c.out) << c.in;
}

TEST(ShellText, PromptAndTerminalFromOutput) {
    EXPECT_EQ(prompt_from_output("Welcome\r\nLast login: x\r\n\x1b[01;32mroot@db1\x1b[00m:~# "),
              "root@db1:~#");
    // Output of nothing but blanks gives no prompt at all, rather than an empty one.
    EXPECT_EQ(prompt_from_output(" \r\n "), std::nullopt);
    EXPECT_EQ(last_character("root@db1:~#"), "#");
    // The result is the whole two-byte character, not its last byte.
    EXPECT_EQ(last_character("h\xc3\xa9"), "\xc3\xa9");
    EXPECT_EQ(last_character(""), std::nullopt);

    // The first line is the echo of the command; the name comes from the device line, without
    // "/dev/".
    EXPECT_EQ(tty_from_output("tty\r\n/dev/pts/3\r\nu@h:~$ "), "pts/3");
    EXPECT_EQ(tty_from_output("tty\r\nnot a tty\r\n$ "), std::nullopt);
    EXPECT_EQ(tty_from_output(""), std::nullopt);
}

TEST(ShellText, Utf8Validation) {
    EXPECT_TRUE(is_valid_utf8("plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("cut \xe2\x82"));  // ends inside a character
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
    EXPECT_FALSE(is_valid_utf8("\xff"));
    // Long ASCII runs are skipped a word at a time: a fault at any offset
    // after them, and a character cut at the very end, must still be seen.
    const std::string run(21, 'a');
    // The bound is inclusive so that the last round has an empty tail and puts the fault at the
    // very end.
    for (std::size_t at = 0; at <= run.size(); ++at) {
        const std::string head = run.substr(0, at);
        const std::string tail = run.substr(at);
        EXPECT_TRUE(is_valid_utf8(head + "\xe2\x82\xac" + tail)) << at;
        EXPECT_FALSE(is_valid_utf8(head + "\xff" + tail)) << at;
        EXPECT_FALSE(is_valid_utf8(head + "\xe2\x82")) << at;
    }
    EXPECT_TRUE(is_valid_utf8(run));
}

TEST(ShellText, ShellQuote) {
    EXPECT_EQ(shell_quote("pts/3"), "'pts/3'");
    // A quote inside closes the quoted part, adds an escaped quote and opens a new part, so the
    // semicolon stays quoted.
    EXPECT_EQ(shell_quote("a'b; rm"), "'a'\\''b; rm'");
}

TEST(ShellOutput, LongBurstKeepsItsEndOnACharacter) {
    ShellOutput output(8);
    output.append("line one\n");
    // 9 + 11 = 20 bytes exceed 16, so only the last 8 stay.
    output.append("abcdefghij$");  // over twice the limit: the start goes
    EXPECT_TRUE(output.has_line_break()) << "the break was trimmed away but was seen";
    EXPECT_EQ(output.take(), "defghij$");
    EXPECT_TRUE(output.empty());
    EXPECT_FALSE(output.has_line_break());

    output.append("12345678\xc3\xa9xxxxxx");  // 16 bytes: kept whole
    EXPECT_EQ(output.text().size(), 16u);
    // Byte 9 of the 17 is the second half of the character at 8, so the cut moves on to 10 and
    // leaves 7 bytes, one under the limit.
    output.append("y");  // the cut at byte 9 lands inside the two-byte character
    EXPECT_EQ(output.text(), "xxxxxxy");
    EXPECT_TRUE(is_valid_utf8(output.text()));
    output.clear();
    output.append("no break");
    EXPECT_FALSE(output.has_line_break());
}

TEST(ConnectionString, Build) {
    const std::string me = local_login_name();
    EXPECT_EQ(create_ssh_string("10.0.0.5", "", ""), "ssh://" + me + "@10.0.0.5:22");
    EXPECT_EQ(create_ssh_string("10.0.0.5", std::nullopt, nullptr), "ssh://" + me + "@10.0.0.5:22");
    EXPECT_EQ(create_ssh_string("db1", "root", "822"), "ssh://root@db1:822");
    EXPECT_EQ(create_ssh_string("db1", "root", 822), "ssh://root@db1:822");
    EXPECT_EQ(create_ssh_string("db1", "root", 0), "ssh://root@db1:22");
}

TEST(ConnectionString, Parse) {
    const std::string me = local_login_name();
    struct Case {
        std::string text, host, user;
        int port;
    } cases[] = {
        {"ssh://db1", "db1", me, 22},
        {"ssh://root@db1:822", "db1", "root", 822},
        // Any other number of "@": the first piece is host-and-port.
        {"ssh://a@b@db1:23", "a", me, 22},
    };
    for (const auto& c : cases) {
        const auto a = parse_ssh_connection_string(c.text);
        EXPECT_EQ(a.host, c.host) << c.text;
        EXPECT_EQ(a.user, c.user) << c.text;
        EXPECT_EQ(a.port, c.port) << c.text;
    }
    for (const char* bad : {"ftp://db1", "db1", "ssh://root@db1:x22", "ssh://root@::1:22", "ssh://root@db1:",
                            "ssh://u@h:9999999", "ssh://u@h:65536", "ssh://u@h:0", "ssh://u@h:-22"}) {
        EXPECT_THROW(parse_ssh_connection_string(bad), std::invalid_argument) << bad;
    }
    // This block passes silently if nothing is thrown; the loop above is what proves that this
    // input throws.
    try {
        parse_ssh_connection_string("ftp://db1");
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid SSH connection string");
    }
}

}  // namespace
}  // namespace tarvex
