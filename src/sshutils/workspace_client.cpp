#include "sshutils/workspace_client.h"

#include "sshutils/stream_frames.h"
#include "tools/tools.h"

namespace tarvex {

void WorkspaceClient::onChannelData(std::string_view bytes) {
    sendWebSocketData(workspace_data_frame(bytes, serverKey().value_or("")), "workspace");
}

void WorkspaceClient::onChannelClose() {
    // The server's key first, as in the line of a connection that failed to
    // open; the next task on the server reconnects.
    if (!is_transport_alive())
        onChannelString("\r\n" + colorizeText(serverKey().value_or(""), {}, "gray") + " " +
                        colorizeText(kConnectionLostText, "red") + "\r\n");
    WebSocketSSHClient::onChannelClose();
    updateWorkspaceTabTitle("");
}

}  // namespace tarvex
