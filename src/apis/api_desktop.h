#pragma once

#include "apis/api_over_http.h"

namespace tarvex {

// The desktop window's own object: exactly one per run, registered under the
// window host's per-run token. The window's bridge calls its operations by
// name (find_operation / callApi) from any of its threads.
class ApiDesktop : public ApiOverHttp {
  public:
    using ApiOverHttp::ApiOverHttp;

    const char* class_name() const override { return "ApiDesktop"; }
};

}  // namespace tarvex
