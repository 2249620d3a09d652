/*
 * Routes a client's output to its owner's streams by key; without an owner or its stream registry
 * the output is silently dropped, so callers need no check.
 */
#include "sshutils/websocket_ssh_client.h"

#include "server/socket_connections.h"
#include "sshutils/stream_frames.h"

namespace tarvex {

namespace {

SocketConnections* sockets_of(SSHClientOwner* owner) {
    return owner ? owner->socketConnections() : nullptr;
}

}  // namespace

void WebSocketSSHClient::sendWebSocketData(const std::string& data, const std::string& tabKey) {
    if (SocketConnections* sockets = sockets_of(parentApi()))
        sockets->send(tabKey.empty() ? uniqueKey().value_or("") : tabKey, data);
}

void WebSocketSSHClient::sendTerminalData(std::string_view bytes) {
    if (SocketConnections* sockets = sockets_of(parentApi()))
        sockets->send_data(uniqueKey().value_or(""), bytes);
}

void WebSocketSSHClient::updateWorkspaceTabTitle(const std::string& serverKey) {
    if (parentApi())
        parentApi()->setWorkspaceWorkingChannel(serverKey);
    // Sent after the owner's update, so a page that reacts at once meets the new channel. It
    // travels on the client's own stream.
    sendWebSocketData(tab_title_frame(serverKey));
}

}  // namespace tarvex
