#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "winhost/window.h"

namespace tarvex::test {

// Waits until the window shows the page at `address`, fully loaded. A window
// starts on an empty document and commits its first page later, so a test
// must not talk to the page before. Call from a non-main thread.
inline bool wait_for_page(Window& window, const std::string& address) {
    for (int i = 0; i < 600; ++i) {
        if (window.evaluate_script("document.readyState === 'complete' ? location.href : ''") ==
            nlohmann::ordered_json(address))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Waits until the page's width is `width`: a window changes its size (full
// screen and back) in its own time.
inline bool wait_for_page_width(Window& window, int width) {
    for (int i = 0; i < 200; ++i) {
        if (window.evaluate_script("window.innerWidth") == nlohmann::ordered_json(width))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace tarvex::test
