#include "sshutils/terminal_client.h"

#include "sshutils/stream_frames.h"
#include "tools/tools.h"

namespace tarvex {

void TerminalClient::onChannelData(std::string_view bytes) {
    sendTerminalData(bytes);
}

void TerminalClient::onChannelBatch(std::string_view batch, std::span<const std::size_t>) {
    sendTerminalData(batch);
}

void TerminalClient::onChannelClose() {
    WebSocketSSHClient::onChannelClose();
    if (!is_transport_alive()) {
        onChannelString("\r\n" + colorizeText(kConnectionLostText, "red") + "\r\n");
        return;
    }
    // On "workspace", not on the tab's own stream: the page closes the tab.
    sendWebSocketData(close_tab_frame(uniqueKey().value_or("")), "workspace");
}

}  // namespace tarvex
