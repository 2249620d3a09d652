#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tarvex {

// One open WebSocket connection to a page, as the senders of frames see it.
// Any thread may call send_text() and send_data(); frames go out whole, one
// at a time, in the order in which they were handed over.
class SocketConnection {
  public:
    virtual ~SocketConnection() = default;

    // Hands one text frame to the connection's writer. Blocks while the
    // connection's queue is over its bound, so that a page that reads slowly
    // slows the producer down instead of letting memory grow. False when the
    // connection is closed (or closes while waiting): the frame is dropped.
    virtual bool send_text(std::string frame) = 0;

    // Hands raw terminal bytes over, to leave as a terminal data frame (the
    // Base64 of the bytes). Bytes handed over back to back while the writer
    // is busy may leave in one frame: the page decodes each frame and writes
    // the bytes to its terminal in order, so the stream it sees is the same.
    // Blocks and fails as send_text().
    virtual bool send_data(std::string_view bytes) = 0;

    // Ends the connection: frames not yet written are dropped, and senders
    // blocked on the full queue return false at once.
    virtual void request_close() = 0;
};

}  // namespace tarvex
