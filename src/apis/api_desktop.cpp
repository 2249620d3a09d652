#include "apis/api_desktop.h"

#include "tools/system_browser.h"

namespace tarvex {

const OperationTable& ApiDesktop::class_operations() {
    static const OperationTable table = extend_operations(
        extend_operations(ApiOverHttp::class_operations(), file_operations()),
        {
            {"toggle_fullscreen", bind_operation<ApiDesktop, &ApiDesktop::toggle_fullscreen>()},
            {"openUrlInBrowser", bind_operation<ApiDesktop, &ApiDesktop::openUrlInBrowser>()},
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
