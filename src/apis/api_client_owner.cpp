/*
 * Forwards the requests of SSH clients to the API object behind api_, holding no other state and
 * taking no lock of its own. Only getTaskCommands changes what passes through, turning JSON into
 * plain strings.
 */
#include "apis/api_client_owner.h"

#include "apis/api_terminal.h"

namespace tarvex {

nlohmann::ordered_json ApiClientOwner::getTaskObject(const std::string& taskKey) {
    return api_.getTaskObject(taskKey);
}

std::vector<std::string> ApiClientOwner::getTaskCommands(const std::string& taskKey) {
    std::vector<std::string> commands;
    for (const Json& command : api_.getTaskCommands(taskKey)) {
        // Entries that are not strings are dropped silently, so ["ls", 5, null] gives just "ls".
        if (command.is_string())
            commands.push_back(command.get<std::string>());
    }
    return commands;
}

std::string ApiClientOwner::execTask(const std::string& taskKey, const nlohmann::ordered_json& taskObj,
                                     const std::vector<std::string>& taskCmds, SSHClient& client, bool output,
                                     bool isCommandMode) {
    return api_.execTask(taskKey, taskObj, taskCmds, client, output, isCommandMode);
}

void ApiClientOwner::setWorkspaceWorkingChannel(const std::string& serverKey) {
    api_.setWorkspaceWorkingChannel(serverKey);
}

SocketConnections* ApiClientOwner::socketConnections() {
    return &api_.socketConnections();
}

}  // namespace tarvex
