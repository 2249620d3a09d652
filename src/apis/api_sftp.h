#pragma once

#include "apis/api_workspace.h"

namespace tarvex {

// Adds remote file browsing and editing. Threads as for ApiBase.
class ApiSftp : public ApiWorkspace {
  public:
    using ApiWorkspace::ApiWorkspace;

    const char* class_name() const override { return "ApiSftp"; }
};

}  // namespace tarvex
