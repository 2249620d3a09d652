#pragma once

#include "apis/api_docker_manager.h"

namespace tarvex {

// The object of one browser or mobile client of the local server, created by
// the HTTP routes and kept in apiInstances. Threads as for ApiBase.
class ApiOverHttp : public ApiDockerManager {
  public:
    using ApiDockerManager::ApiDockerManager;

    const char* class_name() const override { return "ApiOverHttp"; }
    const OperationTable& operations() const override { return class_operations(); }
    static const OperationTable& class_operations();

    // Run log rows: one by `key`; a list of `keys`, or "__ALL__" on a web host.
    Json deleteScheduleLogOne(const Json& params);
    Json deleteScheduleLogs(const Json& params);
};

}  // namespace tarvex
