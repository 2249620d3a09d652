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
    // The tab's stream joins terminal bytes into frames of its own: a whole
    // read goes to it in one hand-over, so that the writer, woken by it,
    // finds all of it queued rather than its first chunk alone.
    void onChannelBatch(std::string_view batch, std::span<const std::size_t> sizes) override;
    void onChannelClose() override;
};

}  // namespace tarvex
