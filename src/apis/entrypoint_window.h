#pragma once

#include <memory>

#include "apis/api_desktop.h"
#include "winhost/window_host.h"

namespace tarvex {

// The page shown when the local server could not be started.
extern const char* const FALLBACK_HTML;

// The main window on HOME_ENTRY with the desktop object exposed to its page;
// the object learns its window here. Main thread, after the host is open.
std::shared_ptr<Window> loadEntrypointWindow(WindowHost& host, const std::shared_ptr<ApiDesktop>& api);

// The small window that says that the server did not start. Main thread.
std::shared_ptr<Window> loadFallbackWindow(WindowHost& host);

// The start routine, run by the host on a thread of its own once the loop is
// up: loads HOME_ENTRY again and prints the page's user agent.
void mainloop(Window& window);

}  // namespace tarvex
