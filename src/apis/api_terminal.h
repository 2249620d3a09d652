#pragma once

#include "apis/api_client_owner.h"
#include "apis/api_tarvex.h"
#include "sshutils/ssh_client.h"

#include <string>
#include <vector>

namespace tarvex {

// Adds the terminal tabs' SSH connections and running a task on a
// connection. Threads as for ApiBase; execTask runs on its caller's thread
// (an API call, a pipeline runner, the scheduler, or a connection's read
// loop while it opens a shell).
class ApiTerminal : public ApiTarvex {
  public:
    using ApiTarvex::ApiTarvex;

    const char* class_name() const override { return "ApiTerminal"; }

    // Runs one task on `client` (apis/task_execution.h), its header in this
    // object's theme; gives everything it wrote into the client's stream.
    std::string execTask(const std::string& taskKey, const Json& taskObj,
                         const std::vector<std::string>& taskCmds, SSHClient& client, bool output = true,
                         bool isCommandMode = false);

    // The owner to hand to the SSHClients this object makes, so that their
    // shells run the server's start-up tasks through execTask.
    SSHClientOwner* client_owner() { return &client_owner_; }
    // The server whose shell receives the workspace's typed input; kept by
    // the workspace layer, nothing here.
    virtual void setWorkspaceWorkingChannel(const std::string& serverKey);

  private:
    ApiClientOwner client_owner_{*this};
};

}  // namespace tarvex
