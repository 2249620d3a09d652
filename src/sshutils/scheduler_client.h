#pragma once

#include "sshutils/command_log_sink.h"
#include "sshutils/websocket_ssh_client.h"

namespace tarvex {

// The connection of a scheduled run: nothing is shown anywhere; only what
// finished commands printed is handed to the sink (the team's scheduler
// object, which logs it). Threads as SSHClient.
class SchedulerClient : public WebSocketSSHClient {
  public:
    template <class... Args>
    explicit SchedulerClient(CommandLogSink* sink, Args&&... args)
        : WebSocketSSHClient(std::forward<Args>(args)...), sink_(sink) {}

    void onChannelData(std::string_view bytes) override;
    void onChannelString(const std::string& text) override;
    void updateWorkspaceTabTitle(const std::string& serverKey) override;
    void channelCommandStart(const std::string& command) override;
    // Hands the output to the sink; a failure there (a bad pattern, a locked
    // log) is logged and ends only this pass.
    void channelCommandFinished(const std::string& result) override;

  private:
    CommandLogSink* const sink_;
};

}  // namespace tarvex
