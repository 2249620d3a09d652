#pragma once

#include "sshutils/websocket_ssh_client.h"

namespace tarvex {

// The connection of one server in the combined workspace: every server's
// output goes to the one "workspace" stream. Threads as SSHClient.
class WorkspaceClient : public WebSocketSSHClient {
  public:
    using WebSocketSSHClient::WebSocketSSHClient;

    void onChannelData(std::string_view bytes) override;
    // Clears the working channel, so that typed input goes nowhere until a
    // task selects a server again; says "connection lost" first when that
    // is why the shell ended.
    void onChannelClose() override;
};

}  // namespace tarvex
