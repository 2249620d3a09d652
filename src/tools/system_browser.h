#pragma once

#include <string>

namespace tarvex {

// Opens `url` in the system's default web browser and returns without
// waiting for it. The command is the first entry of the BROWSER environment
// entry (colon-separated commands; "%s" in one stands for the address, which
// is otherwise added last), or else `xdg-open`. No shell is involved: the
// address is always one argument of its own. False, and an ERROR record,
// when the command cannot be started. Any thread.
bool open_in_system_browser(const std::string& url);

}  // namespace tarvex
