#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tarvex {

// One cookie of a window's cookie store.
struct Cookie {
    std::string name;
    std::string value;
    std::string domain;
    std::string path;
};

// A web-view window as the rest of the program sees it. Every member may be
// called from any thread: the host carries the work over to its event-loop
// thread and, for the blocking ones, waits for the answer there. Once the
// window is closed or the event loop has ended, calls do nothing and answer
// nothing (std::nullopt, empty lists, false).
class Window {
  public:
    virtual ~Window() = default;

    virtual std::string title() const = 0;

    // Navigates to `url` and waits until the page has loaded (or failed to).
    // True when it loaded.
    virtual bool load_url(const std::string& url) = 0;

    // Evaluates a script expression in the page and gives its value as JSON
    // (a promise is awaited; undefined gives null). std::nullopt when the
    // expression throws or the window is gone.
    virtual std::optional<nlohmann::ordered_json> evaluate_script(const std::string& expression) = 0;

    // Switches between full screen and the normal size.
    virtual void toggle_fullscreen() = 0;

    // Native dialogs, modal to the window. Each gives the chosen path, or
    // std::nullopt when the user cancels.
    virtual std::optional<std::string> choose_file_read() = 0;
    virtual std::optional<std::string> choose_file_write(const std::string& folder = {},
                                                         const std::string& file_name = {}) = 0;
    virtual std::optional<std::string> choose_folder() = 0;

    // Every cookie of the window's (persistent) cookie store.
    virtual std::vector<Cookie> cookies() = 0;

    // Closes the window without asking.
    virtual void close() = 0;
};

}  // namespace tarvex
