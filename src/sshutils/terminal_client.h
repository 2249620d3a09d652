#pragma once

#include "sshutils/websocket_ssh_client.h"

namespace tarvex {

// The connection of one terminal tab: its shell's output goes to the tab's
// own stream, and the end of the shell closes the tab. A shell that ended
// because the connection was lost leaves the tab open with "connection lost"
// in it: the next input there reconnects. Threads as SSHClient.
class TerminalClient : public WebSocketSSHClient {
  public:
    using WebSocketSSHClient::WebSocketSSHClient;

    void onChannelData(std::string_view bytes) override;
    void onChannelClose() override;
};

}  // namespace tarvex
