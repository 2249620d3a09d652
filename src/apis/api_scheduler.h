#pragma once

#include <optional>

#include "apis/api_docker_manager.h"

namespace tarvex {

// One team's object on a web host, owned by the scheduler (never registered
// in apiInstances, so no client reaches it). Threads as for ApiBase.
class ApiScheduler : public ApiDockerManager {
  public:
    using ApiDockerManager::ApiDockerManager;

    const char* class_name() const override { return "ApiScheduler"; }

  protected:
    std::string teamName_;
    std::string teamId_;
    std::optional<long long> log_id_;  // the schedule log row of the run in progress
};

}  // namespace tarvex
