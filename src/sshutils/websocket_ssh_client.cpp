#include "sshutils/websocket_ssh_client.h"

namespace tarvex {

void WebSocketSSHClient::sendWebSocketData(const std::string&, const std::string&) {}

void WebSocketSSHClient::updateWorkspaceTabTitle(const std::string& serverKey) {
    if (parentApi())
        parentApi()->setWorkspaceWorkingChannel(serverKey);
}

}  // namespace tarvex
