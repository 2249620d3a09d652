/*
 * Builds the desktop object's operation table and answers calls about its window, the system
 * browser, sign-in and the session. The window pointer, token and session are shared between
 * threads under mutex_. Calls into the window use a copied shared_ptr after the lock is released,
 * which also keeps the window alive until they return.
 */
#include "apis/api_desktop.h"

#include "tools/system_browser.h"

namespace tarvex {

const OperationTable& ApiDesktop::class_operations() {
    // Each outer layer replaces same-named entries of the inner ones: the HTTP table comes first,
    // then files, web hosts and the entries listed here.
    static const OperationTable table = extend_operations(
        extend_operations(extend_operations(ApiOverHttp::class_operations(), file_operations()),
                          webhost_operations()),
        {
            {"toggle_fullscreen", bind_operation<ApiDesktop, &ApiDesktop::toggle_fullscreen>()},
            {"openUrlInBrowser", bind_operation<ApiDesktop, &ApiDesktop::openUrlInBrowser>()},
            {"querySigninResult", bind_operation<ApiDesktop, &ApiDesktop::querySigninResult>()},
            {"get_token", bind_operation<ApiDesktop, &ApiDesktop::get_token>()},
            {"update_session", bind_operation<ApiDesktop, &ApiDesktop::update_session>()},
        });
    return table;
}

void ApiDesktop::set_window(std::shared_ptr<Window> window) {
    std::lock_guard lock(mutex_);
    window_ = std::move(window);
}

std::shared_ptr<Window> ApiDesktop::window() const {
    std::lock_guard lock(mutex_);
    return window_;
}

Json ApiDesktop::toggle_fullscreen(const Json&) {
    if (auto main_window = window())
        main_window->toggle_fullscreen();
    return nullptr;
}

Json ApiDesktop::openUrlInBrowser(const Json& params) {
    if (!isDesktopVersion() || !params.is_object())
        return nullptr;
    const auto url = params.find("url");
    if (url != params.end() && url->is_string())
        open_in_system_browser(url->get<std::string>());
    return nullptr;
}

}  // namespace tarvex

namespace tarvex {

Json ApiDesktop::querySigninResult(const Json&) {
    return take_sign_in_result();
}

Json ApiDesktop::get_token(const Json&) {
    // The window's cookie store is asked without the object's lock: the
    // window host answers on its own thread.
    if (auto main_window = window()) {
        // The first client_token cookie wins and is stored before the lock below is taken. Without
        // a window or such a cookie, the token already held is the answer.
        for (const Cookie& cookie : main_window->cookies()) {
            if (cookie.name == "client_token") {
                set_user_token(cookie.value);
                break;
            }
        }
    }
    std::lock_guard lock(mutex_);
    if (userToken_.empty())
        return Json::object();
    return Json{{"token", userToken_}};
}

Json ApiDesktop::update_session(const Json& params) {
    std::lock_guard lock(mutex_);
    if (params.is_object()) {
        if (!userSession_.is_object())
            userSession_ = Json::object();
        // The merge is shallow: {"a":{"y":2}} over {"a":{"x":1}} leaves only y under a. A null
        // value is stored and does not remove the key.
        for (const auto& [key, value] : params.items())
            userSession_[key] = value;
    }
    return userSession_;
}

}  // namespace tarvex
