#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "server/socket_connection.h"

namespace tarvex {

// The queues of one WebSocket connection between its socket's thread and
// everyone else: frames to the page (any thread hands them over, the socket's
// thread writes them one at a time), messages from the page (the socket's
// thread adds them, the connection's message worker takes them), and the
// closed state. Holds no socket, so it may outlive the connection: once
// closed it only refuses.
//
// Terminal bytes (send_data) wait in the queue raw; the socket's thread
// encodes them when it takes them, joining a run of them into one frame. A
// fast shell then costs one frame per write of the socket instead of one per
// read of the shell, and the encoding leaves the shell's read loop.
//
// The wake callbacks are called with the lock held and only while the
// session is open; they must only post work to the socket's thread.
class WebSocketSession : public SocketConnection {
  public:
    // Bytes queued for the page (frames, and terminal bytes before
    // encoding) before send_text() and send_data() block.
    static constexpr std::size_t kQueueBound = 4u << 20;
    // Terminal bytes joined into one frame at most.
    static constexpr std::size_t kJoinLimit = 64u << 10;
    // Bytes of messages from the page not yet handled before reading pauses.
    static constexpr std::size_t kInboxBound = 1u << 20;

    enum class Next { frame, idle, close };

    WebSocketSession(std::function<void()> wake_writer, std::function<void()> wake_reader);

    // Any thread.
    bool send_text(std::string frame) override;
    bool send_data(std::string_view bytes) override;
    // Ends the connection after the frame being written: later frames are
    // refused and the writer is told to close.
    void request_close() override;
    // No more frames or messages in either direction; every waiter returns.
    void close();

    // The socket's thread. next_frame gives the next frame to write, or says
    // that there is none (the writer idles until woken) or that the
    // connection is to be closed; frame_written reports that frame done.
    Next next_frame(std::string& frame);
    void frame_written();
    // Adds a message from the page; false when reading must pause until the
    // reader is woken.
    bool add_message(std::string text);

    // The message worker: the next message, or nothing once closed.
    std::optional<std::string> next_message();

  private:
    struct Outgoing {
        std::string bytes;
        bool raw;  // terminal bytes, not yet encoded
    };

    // With the lock held: waits until the queue has room; false once closed.
    bool wait_for_room(std::unique_lock<std::mutex>& lock);
    void wake_writer_locked();

    const std::function<void()> wake_writer_;
    const std::function<void()> wake_reader_;

    std::mutex mutex_;                  // guards everything below
    std::condition_variable space_;     // queued_bytes_ fell, or closed
    std::condition_variable messages_;  // a message arrived, or closed
    std::deque<Outgoing> outbox_;
    std::size_t queued_bytes_ = 0;   // in outbox_ and being written
    std::size_t writing_bytes_ = 0;  // of the frame being written
    bool writer_woken_ = false;      // a writer wake is posted or the writer is busy
    std::deque<std::string> inbox_;
    std::size_t inbox_bytes_ = 0;
    bool reading_paused_ = false;
    bool close_requested_ = false;
    bool closed_ = false;
};

}  // namespace tarvex
