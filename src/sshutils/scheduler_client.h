#pragma once

#include "sshutils/websocket_ssh_client.h"

namespace tarvex {

// The connection of a scheduled run: nothing is shown anywhere; only what
// finished commands printed is kept for the run's log. Threads as SSHClient.
class SchedulerClient : public WebSocketSSHClient {
  public:
    using WebSocketSSHClient::WebSocketSSHClient;

    void onChannelData(std::string_view bytes) override;
    void onChannelString(const std::string& text) override;
    void updateWorkspaceTabTitle(const std::string& serverKey) override;
    void channelCommandStart(const std::string& command) override;
    // Appends the output to the current run's log row once the scheduler's
    // log exists.
    void channelCommandFinished(const std::string& result) override;
};

}  // namespace tarvex
