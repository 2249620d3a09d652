#pragma once

#include "apis/api_sftp.h"

namespace tarvex {

// Adds Docker discovery and commands, and the query of the web host's run
// log. Threads as for ApiBase.
class ApiDockerManager : public ApiSftp {
  public:
    using ApiSftp::ApiSftp;

    const char* class_name() const override { return "ApiDockerManager"; }
    const OperationTable& operations() const override { return class_operations(); }
    static const OperationTable& class_operations();

    // {list, total, schs}: a page of this web host's run log, newest first.
    Json execQueryScheduleLogs(const Json& params);
};

}  // namespace tarvex
