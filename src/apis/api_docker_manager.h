#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "apis/api_sftp.h"
#include "scheduler/schedule_log.h"

namespace tarvex {

// Adds Docker on a server, on its workspace connection (opened on first
// use): the tree, one group refreshed, a command run in the server's
// workspace shell, the prefixes that say how Docker is called there; and the
// query of the web host's run log.
//
// Threads as for ApiBase: each operation runs on its caller's thread. The
// listings run beside the shell on channels of their own, so a refresh goes
// on while dockerExecCommand waits for the shell (which the connection's
// read loop drives) to be idle again.
class ApiDockerManager : public ApiSftp {
  public:
    using ApiSftp::ApiSftp;

    const char* class_name() const override { return "ApiDockerManager"; }
    const OperationTable& operations() const override { return class_operations(); }
    static const OperationTable& class_operations();

    // {list, total, schs}: a page of this web host's run log, newest first.
    Json execQueryScheduleLogs(const Json& params);

    // Operations.
    Json dockerGetWholeTree(const Json& params);
    Json dockerGetTreeNode(const Json& params);
    Json dockerExecCommand(const Json& params);
    Json dockerSetDockerCommand(const Json& params);
    Json dockerSetComposeCommand(const Json& params);

    // How long a command of a person without the terminal right may run: that
    // person cannot stop a streaming one ("logs -f") from the workspace.
    // TARVEX_DOCKER_COMMAND_LIMIT (seconds) overrides the default of 60.
    static std::chrono::milliseconds command_limit();

  protected:
    // On a web host, the run log rows this client sees and deletes: its
    // session team's; elsewhere every row (nullopt).
    std::optional<ScheduleLog::Team> log_team() const;

  private:
    // The common steps: the `docker` right and the server's connection.
    // Gives an `errinfo` record, or null with `client` set.
    Json docker_client(const Json& params, std::shared_ptr<WebSocketSSHClient>& client);
};

}  // namespace tarvex
