#include "sshutils/websocket_ssh_client.h"

#include "server/socket_connections.h"
#include "sshutils/stream_frames.h"

namespace tarvex {

void WebSocketSSHClient::sendWebSocketData(const std::string& data, const std::string& tabKey) {
    SSHClientOwner* owner = parentApi();
    SocketConnections* sockets = owner ? owner->socketConnections() : nullptr;
    if (!sockets)
        return;
    sockets->send(tabKey.empty() ? uniqueKey().value_or("") : tabKey, data);
}

void WebSocketSSHClient::updateWorkspaceTabTitle(const std::string& serverKey) {
    if (parentApi())
        parentApi()->setWorkspaceWorkingChannel(serverKey);
    sendWebSocketData(tab_title_frame(serverKey));
}

}  // namespace tarvex
