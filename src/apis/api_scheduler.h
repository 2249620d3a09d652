#pragma once

#include <optional>
#include <string>

#include "apis/api_docker_manager.h"
#include "sshutils/command_log_sink.h"

namespace tarvex {

// One team's object on a web host, owned by the scheduler (never registered
// in apiInstances, so no client reaches it). Its workspace connections are
// SchedulerClients whose finished commands land in the log row of the team's
// current run. Threads as for ApiBase: teamName_, teamId_ and log_id_ are
// guarded by the object's lock; command_finished runs on read loops.
class ApiScheduler : public ApiDockerManager, public CommandLogSink {
  public:
    using ApiDockerManager::ApiDockerManager;
    ~ApiScheduler() override;

    const char* class_name() const override { return "ApiScheduler"; }

    // Reads the team data file teams/<team id>.json of the data folder (a
    // missing file gives an empty record) and attaches `credentials`.
    Json reloadUserSession(const Json& params) override;
    // Signs and posts a notification to the account service (see the .cpp).
    Json sendNotification(const Json& params);
    static Json send_notification(const Json& params);

    void command_finished(const std::string& result) override;

    std::string teamName() const;
    void set_team_name(std::string name);
    std::string teamId() const;
    void set_team_id(std::string id);
    std::optional<long long> log_id() const;
    void set_log_id(long long id);

  protected:
    std::shared_ptr<WebSocketSSHClient> make_comb_client(const std::string& serverKey,
                                                         const Json& server) override;

    std::string teamName_;
    std::string teamId_;
    std::optional<long long> log_id_;  // the schedule log row of the team's latest run
};

}  // namespace tarvex
