/*
 * Builds xdotool command lines and runs each under a 60 second timeout, judging success by exit
 * status, so a stuck command cannot hang the tests.
 */
#include "user_input.h"

#include "support/program_run.h"

namespace tarvex::test {

bool xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/timeout", "60", "/usr/bin/xdotool"});
    return run_program(args).status == 0;
}

bool answer_file_dialog(const std::string& title, const std::vector<std::string>& keys,
                        const std::string& last_key) {
    const std::string name = "^" + title + "$";
    const ProgramRun found = run_program(
        {"/usr/bin/timeout", "60", "/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name", name});
    // The search prints one window id per line; the first is used.
    const std::string dialog = found.output.substr(0, found.output.find('\n'));
    if (found.status != 0 || dialog.empty())
        return false;
    std::vector<std::string> typing = {"windowactivate", "--sync", dialog, "sleep", "0.3"};
    typing.insert(typing.end(), keys.begin(), keys.end());
    xdotool(typing);
    for (int i = 0; i < 10; ++i) {
        xdotool({"sleep", "0.5", "key", "--clearmodifiers", last_key, "sleep", "1"});
        // xdotool search fails when nothing matches, so a failure here means the dialog has gone.
        if (!xdotool({"search", "--onlyvisible", "--name", name}))
            return true;
    }
    xdotool({"key", "Escape"});
    return false;
}

}  // namespace tarvex::test
