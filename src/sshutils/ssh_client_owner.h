#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tarvex {

class SSHClient;
class SocketConnections;

// What an SSHClient needs from the API object that owns it: the task records
// behind its start-up tasks, the task runner, the workspace's working channel
// and the page's WebSocket streams that its output goes to. Implemented by
// the API classes. The owner outlives its clients (it closes them before it
// goes). Called from the thread that opens a shell (an API call or the
// client's read loop) and from the read loop's hooks, so the implementation
// must be safe against concurrent calls.
class SSHClientOwner {
  public:
    virtual ~SSHClientOwner() = default;

    // The task record named by `taskKey` (null when there is none).
    virtual nlohmann::ordered_json getTaskObject(const std::string& taskKey) = 0;
    // The task's commands.
    virtual std::vector<std::string> getTaskCommands(const std::string& taskKey) = 0;
    // Runs a task on `client`; returns everything it wrote into the stream.
    virtual std::string execTask(const std::string& taskKey, const nlohmann::ordered_json& taskObj,
                                 const std::vector<std::string>& taskCmds, SSHClient& client, bool output,
                                 bool isCommandMode) = 0;
    // The server whose shell receives the workspace's typed input ("" for none).
    virtual void setWorkspaceWorkingChannel(const std::string& serverKey) = 0;
    // The page's WebSocket streams by key; null for an owner without a page.
    virtual SocketConnections* socketConnections() { return nullptr; }
};

}  // namespace tarvex
