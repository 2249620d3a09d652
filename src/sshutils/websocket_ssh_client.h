#pragma once

#include "sshutils/ssh_client.h"

#include <string>
#include <string_view>

namespace tarvex {

// Written (in red) into a terminal or the workspace when a shell ended because
// its connection was lost rather than because it exited.
inline constexpr const char* kConnectionLostText = "connection lost";

// An SSHClient whose output goes to one of the page's WebSocket streams (the
// owner's socketConnections, keyed by uniqueKey or a given tab key). Threads
// as SSHClient: the methods below run on the read loop or on the thread of an
// API call, and may block while the stream's queue is full.
class WebSocketSSHClient : public SSHClient {
  public:
    using SSHClient::SSHClient;

    // Sends `data` as one text frame on the stream `tabKey`, or on the
    // client's own uniqueKey when it is empty. A key without a stream drops
    // the frame; a stream whose send fails is unregistered.
    virtual void sendWebSocketData(const std::string& data, const std::string& tabKey = "");
    // Sends `bytes` as terminal data on the client's own stream, as
    // sendWebSocketData(base64_encode(bytes)) would; the stream may
    // join them with bytes sent just before into one frame.
    void sendTerminalData(std::string_view bytes);

    // Makes `serverKey` the owner's working channel (the server that receives
    // the workspace's typed input; "" for none) and tells the page.
    virtual void updateWorkspaceTabTitle(const std::string& serverKey);
};

}  // namespace tarvex
