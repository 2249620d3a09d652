#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "apis/api_client_owner.h"
#include "apis/api_tarvex.h"
#include "server/socket_connections.h"

namespace tarvex {

class SSHClient;
struct ServerLogin;
class TerminalClient;

// Adds the terminal tabs' SSH connections, and what every SSH client of the
// object reaches through its owner: the page's WebSocket streams
// (socketConnections, filled by the WebSocket handler) and the workspace's
// working channel. They live here, below the classes that add more clients,
// so that they outlive every client of the object.
//
// Threads as for ApiBase. terminalConnections has its own lock, held only for
// a look-up or a change, never while a connection opens, runs a task or
// closes. The destructor closes the remaining terminals.
class ApiTerminal : public ApiTarvex {
  public:
    using ApiTarvex::ApiTarvex;
    ~ApiTerminal() override;

    const char* class_name() const override { return "ApiTerminal"; }
    const OperationTable& operations() const override { return class_operations(); }
    static const OperationTable& class_operations();

    // Operations.
    Json createTermConnection(const Json& params);
    Json closeTermConnection(const Json& params);
    // {"state": "open"} while the tab's SSH connection stands, {"state":
    // "failed", "error": why} when it could not open or has gone, and
    // {"state": "none"} for a key that has no tab (or one still opening).
    Json getTermConnectionState(const Json& params);
    Json closeAllTerminals(const Json& params);
    Json resizeTermChannel(const Json& params);
    Json sendTerminalInput(const Json& params);

    // Internal members.
    // Runs one task on `client` (apis/task_execution.h), its header in this
    // object's theme; gives everything it wrote into the client's stream.
    // A transfer whose local side the web host refuses moves nothing: the
    // refusal is written instead.
    std::string execTask(const std::string& taskKey, const Json& taskObj,
                         const std::vector<std::string>& taskCmds, SSHClient& client, bool output = true,
                         bool isCommandMode = false);
    // On a web host, `taskObj` with its local transfer side in the session
    // team's folders (TransferRoot::work_folder); on the desktop, as it is.
    // Throws PathRefused.
    Json transfer_task_in_place(const Json& taskObj) const;
    // What a connection to `server` (a session entry) logs in with. On a web
    // host a key file must be in the session team's key folder (a missing one
    // is "Private key file not found") and a login names a password or a
    // key: the web host's own default keys are not the team's. Throws.
    ServerLogin login_of(const Json& server) const;
    std::string workspaceWorkingChannel() const;
    void setWorkspaceWorkingChannel(const std::string& serverKey);
    SocketConnections& socketConnections() { return socketConnections_; }
    // The owner handed to this object's SSH clients.
    SSHClientOwner* client_owner() { return &client_owner_; }
    std::size_t terminalCount() const;
    // The number of combined (workspace) connections; ApiWorkspace keeps them.
    virtual std::size_t combinedConnectionCount() const { return 0; }
    std::shared_ptr<TerminalClient> terminal(const std::string& uniqueKey) const;
    void close_sessions() override;

  protected:
    std::string workspaceWorkingChannel_;  // under mutex_

  private:
    // Retires a tab's client that left the registry, after closing the tab's
    // stream (see the .cpp for why in this order).
    void drop_terminal(const std::string& uniqueKey, TerminalClient& client);

    // Declared before the clients, so destroyed after them.
    SocketConnections socketConnections_;
    ApiClientOwner client_owner_{*this};

    mutable std::mutex terminalsMutex_;  // guards terminalConnections_ and connecting_
    // Tab key -> client, in insertion order.
    std::vector<std::pair<std::string, std::shared_ptr<TerminalClient>>> terminalConnections_;
    // Tab keys whose connection is being opened -> closed meanwhile.
    std::map<std::string, bool> connecting_;
};

}  // namespace tarvex
