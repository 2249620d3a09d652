#pragma once

#include "sshutils/ssh_client_owner.h"

namespace tarvex {

class ApiTerminal;

// What the SSH clients of one API object see of it: its task records, its
// task runner, its working channel and its page's WebSocket streams. A member
// of the API object, so it lives exactly as long as the clients it serves.
// Threads: any (it forwards to members that take the object's locks).
class ApiClientOwner : public SSHClientOwner {
  public:
    explicit ApiClientOwner(ApiTerminal& api) : api_(api) {}

    nlohmann::ordered_json getTaskObject(const std::string& taskKey) override;
    std::vector<std::string> getTaskCommands(const std::string& taskKey) override;
    std::string execTask(const std::string& taskKey, const nlohmann::ordered_json& taskObj,
                         const std::vector<std::string>& taskCmds, SSHClient& client, bool output,
                         bool isCommandMode) override;
    void setWorkspaceWorkingChannel(const std::string& serverKey) override;
    SocketConnections* socketConnections() override;

  private:
    ApiTerminal& api_;
};

}  // namespace tarvex
