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

namespace tarvex::test {

// What a person does on a page, in the page's own terms: `tx.click(selector,
// text)` clicks the first element matching both (text exact after trimming,
// any when left out), `tx.fill(selector, value)` fills an input as typing
// would, `tx.text(selector)` is the trimmed text of the first match. Evaluate
// once per page load; it evaluates to true.
inline constexpr const char* kPageDriver = R"(window.tx = {
  el(sel, text) {
    return [...document.querySelectorAll(sel)].find((e) => text === undefined || e.textContent.trim() === text) || null;
  },
  click(sel, text) { const e = this.el(sel, text); if (!e) return false; e.click(); return true; },
  fill(sel, value) {
    const e = document.querySelector(sel);
    if (!e) return false;
    e.value = value;
    e.dispatchEvent(new Event('input', {bubbles: true}));
    return true;
  },
  text(sel) { const e = document.querySelector(sel); return e ? e.textContent.trim() : ''; },
}, true)";

// The value of `expression` once it is truthy (not null, false, "" or 0);
// null after 30 s. Call from a non-main thread.
inline nlohmann::ordered_json wait_for_truthy(Window& window, const std::string& expression) {
    using Json = nlohmann::ordered_json;
    for (int i = 0; i < 600; ++i) {
        const std::optional<Json> value = window.evaluate_script(expression);
        if (value && !value->is_null() && *value != Json(false) && *value != Json("") && *value != Json(0))
            return *value;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Json();
}

}  // namespace tarvex::test
