#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "winhost/bridge_target.h"
#include "winhost/window.h"

namespace tarvex {

// Settings that hold for every window of one run.
struct HostOptions {
    bool debug = false;         // developer tools in the web views
    bool private_mode = false;  // false: cookies and page storage persist in storage_dir
    std::string user_agent;     // empty: the web view's own
    std::string storage_dir;    // where website data and cookies are kept
};

// What a window shows and how it behaves.
struct WindowSpec {
    std::string title;
    std::string url;       // the address to load, or
    std::string html;      // inline HTML when url is empty,
    std::string base_uri;  // taken as the inline page's address (empty: about:blank)
    int width = 800;
    int height = 600;
    bool confirm_close = false;
    // Exposed to the page as `window.tarvex.api`; null for no bridge.
    std::shared_ptr<BridgeTarget> bridge;
    // Origins ("http://127.0.0.1:19790") whose pages may use the bridge.
    std::vector<std::string> bridge_origins;
};

// The platform's web-view window host. open(), create_window() and run() are
// for the main thread only; token() for any thread. The windows it makes may
// be used from any thread (see Window).
class WindowHost {
  public:
    virtual ~WindowHost() = default;

    // Connects to the display and applies the options. False, with a
    // one-line reason in `error`, when there is no display to show windows on.
    virtual bool open(const HostOptions& options, std::string& error) = 0;

    virtual std::shared_ptr<Window> create_window(const WindowSpec& spec) = 0;

    // Runs the event loop until the last window has closed. `start_routine`,
    // when given, runs on a thread of its own once the loop is up; run()
    // joins it and every bridge call thread before it returns.
    virtual void run(std::function<void()> start_routine = {}) = 0;

    // A random text made once per run, which other clients cannot guess.
    virtual const std::string& token() const = 0;
};

// The host of this platform (GTK 3 with WebKitGTK on Linux).
std::unique_ptr<WindowHost> make_window_host();

}  // namespace tarvex
