#pragma once

#include "apis/api_sftp.h"

namespace tarvex {

// Adds Docker discovery and commands. Threads as for ApiBase.
class ApiDockerManager : public ApiSftp {
  public:
    using ApiSftp::ApiSftp;

    const char* class_name() const override { return "ApiDockerManager"; }
};

}  // namespace tarvex
