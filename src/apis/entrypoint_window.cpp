#include "apis/entrypoint_window.h"

#include <chrono>
#include <iostream>
#include <thread>

#include "apis/api_bridge_target.h"
#include "consts/consts.h"

namespace tarvex {

const char* const FALLBACK_HTML =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Tarvex</title></head>"
    "<body style=\"margin:0\"><div style=\"display:flex;align-items:center;justify-content:center;"
    "width:100vw;height:100vh\"><h1>Failed to start websocket server.</h1></div></body></html>";

namespace {

// Both windows take their title from here, so debug mode shows in either.
std::string window_title() {
    return IS_DEBUG ? "Tarvex - Debug" : "Tarvex";
}

}  // namespace

std::shared_ptr<Window> loadEntrypointWindow(WindowHost& host, const std::shared_ptr<ApiDesktop>& api) {
    WindowSpec layout;
    layout.title = window_title();
    layout.url = HOME_ENTRY;
    layout.width = 1280;
    layout.height = 800;
    layout.confirm_close = true;
    layout.bridge = std::make_shared<ApiBridgeTarget>(api);
    // Only the front-end (the local server, or the development server in
    // debug mode) may call the desktop object; any other page that the window
    // is led to may not.
    layout.bridge_origins = {HOME_ENTRY, "http://127.0.0.1:" + std::to_string(DEFAULT_PORT)};
    // The layout needs the bridge before the window exists, while the desktop object needs the
    // finished window, so that link is made afterwards.
    std::shared_ptr<Window> window = host.create_window(layout);
    api->set_window(window);
    return window;
}

std::shared_ptr<Window> loadFallbackWindow(WindowHost& host) {
    WindowSpec layout;
    layout.title = window_title();
    // Inline HTML replaces the URL because no server may be there to deliver a page; no bridge is
    // set either.
    layout.html = FALLBACK_HTML;
    layout.width = 800;
    layout.height = 600;
    return host.create_window(layout);
}

void mainloop(Window& window) {
    window.load_url(HOME_ENTRY);
    // A script sent while the first page is still being loaded can be
    // dropped with the document it started in (WebKit then answers with an
    // error, seen on a loaded machine): ask again for a while.
    std::optional<Json> agent;
    for (int attempt = 0; attempt < 20 && !agent; ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        agent = window.evaluate_script("navigator.userAgent");
    }
    if (agent)
        std::cout << (agent->is_string() ? agent->get<std::string>() : agent->dump()) << std::endl;
}

}  // namespace tarvex
