// The command lines of a web host installation, run through a real POSIX
// shell with a prefix that prints each word the Docker client would receive.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "apis/webhost_install.h"
#include "sshutils/shell_text.h"

namespace tarvex {
namespace {

using Json = nlohmann::ordered_json;

// Each word the command gives the "docker" it names, as the shell passes it.
const std::string kPrinter = "printf '[%s]\\n' ";

// Gives the argument words a shell makes of a command that starts with kPrinter. printf repeats
// its format for each argument, so each word comes back on its own bracketed line. HOME is fixed
// to /srv/login, which gives "~" and $HOME the same expansion on every machine.
std::vector<std::string> words_of(const std::string& command) {
    // Quoting makes the whole command one argument of "-c". The shell that popen starts leaves it
    // untouched, and only the inner sh, which has the changed HOME, expands it.
    const std::string line = "env HOME=/srv/login /bin/sh -c " + shell_quote(command);
    // pclose as the deleter also waits for the child. Its exit status is dropped, so a failing
    // command shows up only as missing or different words.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(line.c_str(), "r"), ::pclose);
    if (!pipe)
        throw std::runtime_error("popen failed");
    std::string out;
    std::array<char, 4096> buf;
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe.get()))
        out.append(buf.data(), n);
    // One "[word]" line per word; the words here hold no line feeds.
    std::vector<std::string> words;
    for (std::size_t start = 0; start < out.size();) {
        const std::size_t end = out.find('\n', start);
        const std::string line = out.substr(start, end - start);
        // Takes off the brackets: "[-p]" gives "-p" and "[]" gives an empty word, so an empty
        // argument stays visible. The size check keeps the subtraction from wrapping on shorter
        // lines.
        words.push_back(line.size() >= 2 ? line.substr(1, line.size() - 2) : line);
        // A last line without a line feed has to end the loop here, because npos + 1 wraps to 0
        // and would start over.
        start = end == std::string::npos ? out.size() : end + 1;
    }
    return words;
}

using Words = std::vector<std::string>;

TEST(WebhostInstall, OnlyTbhAndTargetTakeTheDefaults) {
    const WebhostInstall s =
        WebhostInstall::from_params(Json{{"tbh", "https://h.example"}, {"target", "s1"}});
    // The mount's host side reads /srv/login/.tarvex, which shows that the home folder is resolved
    // by the shell that runs the command and not when the text is built.
    EXPECT_EQ(words_of(s.run_container(kPrinter, ".x.env")),
              (Words{"docker", "run", "--name", "zorezo", "-p", "19790:19790", "--env-file", ".x.env", "-v",
                     "/srv/login/.tarvex:/root/.tarvex", "-itd", "tarvex/webhost"}));
    EXPECT_EQ(words_of(s.set_up(kPrinter)),
              (Words{"docker", "exec", "zorezo", kWebhostSetupCommand, "--tbh=https://h.example"}));
    EXPECT_TRUE(s.init_lines.empty());
    // Secrets that were not given still get their lines, with nothing after the equals sign.
    EXPECT_EQ(s.environment_file("K"),
              "WEBHOST_CONFIG=K@https://h.example\nGITHUB_WEBHOOK_SECRET=\nBITBUCKET_WEBHOOK_SECRET=\n");
    // ordered_json compares objects as lists of pairs, so this checks the order of the keys too.
    // Name and port hold the defaults filled in, while an absent title or script is null.
    EXPECT_EQ(s.installation_record("K"), (Json{{"tbh", "https://h.example"},
                                                {"target", "s1"},
                                                {"secret", "K"},
                                                {"title", nullptr},
                                                {"containerName", "zorezo"},
                                                {"port", "19790:19790"},
                                                {"volumes", Json::array()},
                                                {"initScript", nullptr}}));
}

TEST(WebhostInstall, EveryValueIsOneWordAsGiven) {
    // Three cases in one list: "~" must expand although the path has a space, the empty entry must
    // yield no "-v" at all, and "$(id)" must arrive as plain text.
    const Json volumes = Json::array(
        {Json{{"volume", "~/my data:/data"}}, Json{{"volume", ""}}, Json{{"volume", "/srv/$(id):/x"}}});
    const WebhostInstall s =
        WebhostInstall::from_params(Json{{"tbh", "https://h.example"},
                                         {"target", "s1"},
                                         {"containerName", "web host; rm -rf ~"},
                                         {"port", "8080:19790"},
                                         {"volumes", volumes},
                                         {"title", "Ops' \"main\" host"},
                                         {"initScript", "echo 'a b'\n\r\n  \napt-get update\r\nls $HOME\n"}});
    EXPECT_EQ(words_of(s.run_container(kPrinter, ".x.env")),
              (Words{"docker", "run", "--name", "web host; rm -rf ~", "-p", "8080:19790", "--env-file",
                     ".x.env", "-v", "/srv/login/my data:/data", "-v", "/srv/$(id):/x", "-v",
                     "/srv/login/.tarvex:/root/.tarvex", "-itd", "tarvex/webhost"}));
    EXPECT_EQ(words_of(s.set_up(kPrinter)),
              (Words{"docker", "exec", "web host; rm -rf ~", kWebhostSetupCommand, "--tbh=https://h.example",
                     "--title=Ops' \"main\" host"}));
    // The script splits into lines, loses the carriage returns, and drops the lines that are empty
    // or blank, which leaves three. ASSERT is needed because init_lines[2] is read next.
    ASSERT_EQ(s.init_lines, (Words{"echo 'a b'", "apt-get update", "ls $HOME"}));
    // "$HOME" must still be unexpanded here, so that the bash in the container resolves it.
    // Expanded too early, the last word would be "ls /srv/login".
    EXPECT_EQ(words_of(s.init_line(kPrinter, s.init_lines[2])),
              (Words{"docker", "exec", "web host; rm -rf ~", "bash", "-c", "ls $HOME"}));
    EXPECT_EQ(words_of(s.restart(kPrinter)), (Words{"docker", "restart", "web host; rm -rf ~"}));
    // The record keeps the empty entry that run_container skips.
    EXPECT_EQ(s.installation_record("K")["volumes"], volumes) << "the list as given";
}

TEST(WebhostInstall, ValuesThatWouldBreakTheEnvironmentFileAreRefused) {
    struct Case {
        Json params;
        std::string expected;
    };
    // The empty object lacks both values and reports tbh, so tbh is checked before target. The
    // third case would otherwise put a line "X=1" of its own into the environment file.
    const Case cases[] = {
        {Json::object(), "Missing tbh"},
        {{{"tbh", "https://h"}}, "Missing target"},
        {{{"tbh", "https://h\nX=1"}, {"target", "s1"}}, "tbh must be a single line"},
        {{{"tbh", "https://h"}, {"target", "s1"}, {"bitbucket_hook_secret", "a\rb"}},
         "The Bitbucket webhook secret must be a single line"},
    };
    for (const Case& c : cases) {
        try {
            WebhostInstall::from_params(c.params);
            // Reached only when nothing was thrown. ADD_FAILURE does not leave the test, so the
            // remaining cases still run.
            ADD_FAILURE() << c.params.dump();
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), c.expected);
        }
    }
}

TEST(WebhostInstall, ConditionalStepsSucceedWhenThereIsNothingToDo) {
    // A client that lists no container: neither stop nor removal runs, and
    // the step still counts as done.
    const std::string no_containers = "true ";
    // With the prefix "true ", the shell runs true, which ignores the words after it and prints
    // nothing, as a client with an empty container list would.
    for (const std::string& command :
         {WebhostInstall::stop_if_running(no_containers, "zorezo"),
          WebhostInstall::from_params(Json{{"tbh", "https://h"}, {"target", "s"}})
              .remove_container(no_containers)}) {
        // system returns the wait status, which is 0 only if the shell exited with 0. A bare
        // "check && action" would fail here, since the check's own status would become the result.
        EXPECT_EQ(std::system(("/bin/sh -c " + shell_quote(command)).c_str()), 0) << command;
    }
}

}  // namespace
}  // namespace tarvex
