#pragma once

#include <string>
#include <vector>

namespace tarvex::test {

// A person's keys and clicks on the test's X display, through xdotool. Needs
// a window manager (WindowManager) for typed keys to reach a window. Any
// thread but the window host's event loop.

// Runs xdotool with `args`; true when it succeeded.
bool xdotool(std::vector<std::string> args);

// The user's side of a file dialog: waits for the dialog titled `title`,
// gives it the focus, types `keys` (xdotool commands), then presses
// `last_key` until the dialog is gone: a location typed into a dialog may
// open a completion list that takes the first Return, and a user presses it
// again. Escape when the dialog stays, so the call that opened it returns.
bool answer_file_dialog(const std::string& title, const std::vector<std::string>& keys,
                        const std::string& last_key);

}  // namespace tarvex::test
