#pragma once

#include <memory>
#include <string>

namespace tarvex {

// One open WebSocket connection to a page, as the senders of frames see it.
// Any thread may call send_text(); frames go out whole, one at a time, in the
// order in which they were handed over.
class SocketConnection {
  public:
    virtual ~SocketConnection() = default;

    // Hands one text frame to the connection's writer. Blocks while the
    // connection's queue is over its bound, so that a page that reads slowly
    // slows the producer down instead of letting memory grow. False when the
    // connection is closed (or closes while waiting): the frame is dropped.
    virtual bool send_text(std::string frame) = 0;
};

}  // namespace tarvex
