#pragma once

#include "sshutils/ssh_client_owner.h"

namespace tarvex {

class ApiTerminal;

// What an API object's SSH connections ask of it (their start-up tasks, the
// task runner, the workspace's working channel), forwarded to the object.
// Held by the object, so it lives exactly as long. Any thread, as the
// forwarded operations.
class ApiClientOwner : public SSHClientOwner {
  public:
    explicit ApiClientOwner(ApiTerminal& api) : api_(api) {}

    nlohmann::ordered_json getTaskObject(const std::string& taskKey) override;
    std::vector<std::string> getTaskCommands(const std::string& taskKey) override;
    std::string execTask(const std::string& taskKey, const nlohmann::ordered_json& taskObj,
                         const std::vector<std::string>& taskCmds, SSHClient& client, bool output,
                         bool isCommandMode) override;
    void setWorkspaceWorkingChannel(const std::string& serverKey) override;

  private:
    ApiTerminal& api_;
};

}  // namespace tarvex
