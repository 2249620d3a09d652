/*
 * Two queues share one mutex. Senders push into the outbox and wake the writer once; the writer
 * then repeats next_frame(), write, frame_written() until next_frame() says idle or close.
 * Messages go from add_message() to the inbox and out through next_message(), which restarts
 * paused reading. request_close() cuts off the outgoing side only, while close() also releases the
 * message worker.
 */
#include "server/websocket_session.h"

#include <algorithm>
#include <utility>

#include "tools/json_text.h"

namespace tarvex {

WebSocketSession::WebSocketSession(std::function<void()> wake_writer, std::function<void()> wake_reader)
    : wake_writer_(std::move(wake_writer)), wake_reader_(std::move(wake_reader)) {}

bool WebSocketSession::send_text(std::string frame) {
    std::unique_lock lock(mutex_);
    if (!wait_for_room(lock))
        return false;
    queued_bytes_ += frame.size();
    outbox_.push_back({std::move(frame), false});
    wake_writer_locked();
    return true;
}

bool WebSocketSession::send_data(std::string_view bytes) {
    std::unique_lock lock(mutex_);
    if (!wait_for_room(lock))
        return false;
    queued_bytes_ += bytes.size();
    // The writer has not taken the last entry yet, so the bytes may still
    // join it.
    Outgoing* last = outbox_.empty() ? nullptr : &outbox_.back();
    // With the limit at 65536, 60000 waiting bytes take 5000 more, but 6000 more start a new
    // entry. A text frame in between also ends the run, which keeps the order. One oversized piece
    // is queued whole.
    if (last && last->raw && last->bytes.size() + bytes.size() <= kJoinLimit)
        last->bytes.append(bytes);
    else
        outbox_.push_back({std::string(bytes), true});
    wake_writer_locked();
    return true;
}

bool WebSocketSession::wait_for_room(std::unique_lock<std::mutex>& lock) {
    // The test comes before the new bytes are counted, so one frame may carry the total past the
    // bound.
    space_.wait(lock, [this] { return closed_ || close_requested_ || queued_bytes_ < kQueueBound; });
    return !closed_ && !close_requested_;
}

void WebSocketSession::wake_writer_locked() {
    if (!writer_woken_) {
        writer_woken_ = true;
        wake_writer_();
    }
}

void WebSocketSession::request_close() {
    std::lock_guard lock(mutex_);
    if (closed_ || close_requested_)
        return;
    close_requested_ = true;
    outbox_.clear();
    space_.notify_all();
    wake_writer_locked();
}

void WebSocketSession::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        outbox_.clear();
        inbox_.clear();
    }
    space_.notify_all();
    messages_.notify_all();
}

WebSocketSession::Next WebSocketSession::next_frame(std::string& frame) {
    Outgoing next;
    {
        std::lock_guard lock(mutex_);
        if (close_requested_ && !closed_)
            return Next::close;
        if (closed_ || outbox_.empty()) {
            // Cleared under the lock that saw the queue empty, so a frame pushed right afterwards
            // posts a new wake instead of being stranded.
            writer_woken_ = false;
            return Next::idle;
        }
        next = std::move(outbox_.front());
        outbox_.pop_front();
        writing_bytes_ = next.bytes.size();
    }
    frame = next.raw ? base64_encode(next.bytes) : std::move(next.bytes);
    return Next::frame;
}

void WebSocketSession::frame_written() {
    {
        std::lock_guard lock(mutex_);
        // Bytes count against the bound until written, not just until taken. The exchange makes a
        // repeated call subtract nothing.
        queued_bytes_ -= std::min(std::exchange(writing_bytes_, 0), queued_bytes_);
    }
    space_.notify_all();
}

bool WebSocketSession::add_message(std::string text) {
    bool keep_reading;
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return false;
        // A message's bookkeeping costs something even when it is empty.
        inbox_bytes_ += text.size() + 64;
        inbox_.push_back(std::move(text));
        // The message that reaches the bound is still queued; false only stops further reading.
        reading_paused_ = inbox_bytes_ >= kInboxBound;
        keep_reading = !reading_paused_;
    }
    messages_.notify_one();
    return keep_reading;
}

std::optional<std::string> WebSocketSession::next_message() {
    std::unique_lock lock(mutex_);
    messages_.wait(lock, [this] { return closed_ || !inbox_.empty(); });
    if (closed_)
        return std::nullopt;
    std::string text = std::move(inbox_.front());
    inbox_.pop_front();
    inbox_bytes_ -= text.size() + 64;
    // Reading stops at 1 MiB and resumes below 512 KiB, so it doesn't flip at every message.
    if (reading_paused_ && inbox_bytes_ < kInboxBound / 2) {
        reading_paused_ = false;
        wake_reader_();
    }
    return text;
}

}  // namespace tarvex
