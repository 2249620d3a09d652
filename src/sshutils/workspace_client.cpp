#include "sshutils/workspace_client.h"

#include "sshutils/stream_frames.h"

namespace tarvex {

void WorkspaceClient::onChannelData(std::string_view bytes) {
    sendWebSocketData(workspace_data_frame(bytes, serverKey().value_or("")), "workspace");
}

void WorkspaceClient::onChannelClose() {
    WebSocketSSHClient::onChannelClose();
    updateWorkspaceTabTitle("");
}

}  // namespace tarvex
