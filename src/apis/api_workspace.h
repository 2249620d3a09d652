#pragma once

#include "apis/api_terminal.h"

namespace tarvex {

// Adds the per-server workspace connections. Threads as for ApiBase.
class ApiWorkspace : public ApiTerminal {
  public:
    using ApiTerminal::ApiTerminal;

    const char* class_name() const override { return "ApiWorkspace"; }
};

}  // namespace tarvex
