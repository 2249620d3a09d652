#pragma once

#include "apis/api_tarvex.h"

namespace tarvex {

// Adds the terminal tabs' SSH connections. Threads as for ApiBase.
class ApiTerminal : public ApiTarvex {
  public:
    using ApiTarvex::ApiTarvex;

    const char* class_name() const override { return "ApiTerminal"; }
};

}  // namespace tarvex
