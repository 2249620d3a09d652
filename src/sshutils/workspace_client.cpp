#include "sshutils/workspace_client.h"

namespace tarvex {

// The workspace data frame is sent once the workspace stream exists.
void WorkspaceClient::onChannelData(std::string_view) {}

void WorkspaceClient::onChannelClose() {
    WebSocketSSHClient::onChannelClose();
    updateWorkspaceTabTitle("");
}

}  // namespace tarvex
