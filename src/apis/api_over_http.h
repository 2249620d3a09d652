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

    // Asks the account service whether the token still holds for the
    // session's team: kRefused when the service refuses the token or no
    // longer has the client in that team (it answers another team then),
    // kUnanswered without an answer. Makes a cloud call; no lock held.
    TokenConfirmation::Outcome ask_service_about_token();
    // Ends the client's page streams and SSH sessions (for an object that
    // has been taken out of the registry).
    void end_client();

    // Run log rows: one by `key`; a list of `keys`, or "__ALL__" on a web host.
    Json deleteScheduleLogOne(const Json& params);
    Json deleteScheduleLogs(const Json& params);
};

}  // namespace tarvex
