#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "server/client_identity.h"
#include "server/socket_connection.h"

namespace tarvex {

// The messages of one WebSocket connection from the page: parsing, the
// per-message check against the client's API object, dispatch, and the
// clean-up when the connection has ended. Knows nothing of the socket, so it
// can be driven without one.
//
// Threads: on_message() and on_closed() are called by one thread at a time
// (the connection's message worker, then its owner after joining it).
class WebSocketHandler {
  public:
    // `recheck`: how old the client's token confirmation may be before a
    // message has it asked about again (ServerOptions).
    WebSocketHandler(ClientIdentity who, std::shared_ptr<SocketConnection> connection,
                     std::chrono::milliseconds recheck = std::chrono::seconds(60));

    // Handles one message; false when the connection must end (an empty or
    // unparsable message, or one that is not accepted: no object, another
    // token, or a token the account service no longer accepts).
    bool on_message(const std::string& text);
    // After the connection has closed: unregisters it and, for the
    // workspace stream, ends the client's sessions (and its API object unless
    // it is the desktop's), unless a newer workspace stream of the client
    // (a reloaded page) has been opened meanwhile.
    void on_closed();

  private:
    ClientIdentity who_;
    std::shared_ptr<SocketConnection> connection_;
    std::chrono::milliseconds recheck_;
    std::string key_;  // the uniqueKey of the latest message
    bool accepted_ = false;
};

}  // namespace tarvex
