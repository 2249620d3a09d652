#pragma once

#include "apis/api_docker_manager.h"

namespace tarvex {

// The object of one browser or mobile client of the local server, created by
// the HTTP routes and kept in apiInstances. Threads as for ApiBase.
class ApiOverHttp : public ApiDockerManager {
  public:
    using ApiDockerManager::ApiDockerManager;

    const char* class_name() const override { return "ApiOverHttp"; }
};

}  // namespace tarvex
