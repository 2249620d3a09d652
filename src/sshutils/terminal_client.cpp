#include "sshutils/terminal_client.h"

namespace tarvex {

// The terminal data frame is sent once the tab streams exist.
void TerminalClient::onChannelData(std::string_view) {}

void TerminalClient::onChannelClose() {
    WebSocketSSHClient::onChannelClose();
    // The close-tab frame on the "workspace" stream follows here once the
    // streams exist.
}

}  // namespace tarvex
