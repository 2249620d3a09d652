#pragma once

#include <memory>

#include "apis/api_over_http.h"
#include "winhost/window.h"

namespace tarvex {

// The desktop window's own object: exactly one per run, registered under the
// window host's per-run token. The window's bridge calls its operations by
// name (find_operation / callApi) from any of its threads.
class ApiDesktop : public ApiOverHttp {
  public:
    using ApiOverHttp::ApiOverHttp;

    const char* class_name() const override { return "ApiDesktop"; }
    const OperationTable& operations() const override { return class_operations(); }
    static const OperationTable& class_operations();

    // Operations.
    Json toggle_fullscreen(const Json& ignored);
    Json openUrlInBrowser(const Json& params);
    Json querySigninResult(const Json& ignored);
    Json get_token(const Json& ignored);
    Json update_session(const Json& params);

    // The main window, once it exists (null before, and on a window-less
    // run). Any thread.
    void set_window(std::shared_ptr<Window> window);
    std::shared_ptr<Window> window() const;

  private:
    std::shared_ptr<Window> window_;  // guarded by mutex_
};

}  // namespace tarvex
