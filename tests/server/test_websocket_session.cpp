// The queues between a WebSocket's socket thread and its senders: order,
// the bound that makes senders wait, and closing.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "server/websocket_session.h"
#include "tools/json_text.h"

namespace tarvex {
namespace {

struct Wakes {
    std::atomic<int> writer{0};
    std::atomic<int> reader{0};
};

std::shared_ptr<WebSocketSession> make_session(Wakes& wakes) {
    return std::make_shared<WebSocketSession>([&wakes] { ++wakes.writer; }, [&wakes] { ++wakes.reader; });
}

TEST(WebSocketSession, FramesLeaveInOrderAndOneWakeServesABurst) {
    Wakes wakes;
    auto session = make_session(wakes);
    for (const char* frame : {"a", "b", "c"})
        ASSERT_TRUE(session->send_text(frame));
    EXPECT_EQ(wakes.writer, 1);
    std::string frame;
    std::vector<std::string> written;
    while (session->next_frame(frame) == WebSocketSession::Next::frame) {
        written.push_back(frame);
        session->frame_written();
    }
    EXPECT_EQ(written, (std::vector<std::string>{"a", "b", "c"}));
    // The writer idled, so the next frame wakes it again.
    ASSERT_TRUE(session->send_text("d"));
    EXPECT_EQ(wakes.writer, 2);
}

// Frames and raw terminal bytes count against the same bound: either kind
// waits behind a full queue until the socket thread has written.
TEST(WebSocketSession, SenderWaitsWhileTheQueueIsFullUntilFramesAreWritten) {
    using Send = std::function<bool(WebSocketSession&, const std::string&)>;
    const Send text = [](WebSocketSession& s, const std::string& t) { return s.send_text(t); };
    const Send data = [](WebSocketSession& s, const std::string& t) { return s.send_data(t); };
    const struct {
        Send fill, send;
        std::string expected;
    } cases[] = {
        {text, text, "after"}, {data, data, base64_encode("after")}, {text, data, base64_encode("after")}};
    for (const auto& c : cases) {
        Wakes wakes;
        auto session = make_session(wakes);
        ASSERT_TRUE(c.fill(*session, std::string(WebSocketSession::kQueueBound, 'x')));
        std::atomic<bool> sent{false};
        std::thread sender([&] { sent = c.send(*session, "after"); });
        std::string frame;
        ASSERT_EQ(session->next_frame(frame), WebSocketSession::Next::frame);
        EXPECT_FALSE(sent);
        session->frame_written();
        sender.join();
        EXPECT_TRUE(sent);
        ASSERT_EQ(session->next_frame(frame), WebSocketSession::Next::frame);
        EXPECT_EQ(frame, c.expected);
    }
}

// Terminal bytes queued while the writer is busy leave as one frame, the
// Base64 of all of them; a text frame in between, or the join limit, starts a
// new one, and the order never changes.
TEST(WebSocketSession, TerminalBytesQueuedBackToBackLeaveJoinedInOrder) {
    Wakes wakes;
    auto session = make_session(wakes);
    const std::string big(WebSocketSession::kJoinLimit - 2, 'b');
    ASSERT_TRUE(session->send_data("ab"));
    ASSERT_TRUE(session->send_data("c\xc3"));  // ends inside a character
    ASSERT_TRUE(session->send_data("\xa9"));
    ASSERT_TRUE(session->send_text("event"));
    ASSERT_TRUE(session->send_data("de"));
    ASSERT_TRUE(session->send_data(big));
    ASSERT_TRUE(session->send_data("f"));
    EXPECT_EQ(wakes.writer, 1);
    std::vector<std::string> written;
    std::string frame;
    while (session->next_frame(frame) == WebSocketSession::Next::frame) {
        written.push_back(frame);
        session->frame_written();
    }
    EXPECT_EQ(written, (std::vector<std::string>{base64_encode("abc\xc3\xa9"), "event",
                                                 base64_encode("de" + big), base64_encode("f")}));
}

// The frame being written no longer takes bytes: they start the next one.
TEST(WebSocketSession, BytesAfterTheWriterTookAFrameGoInTheNext) {
    Wakes wakes;
    auto session = make_session(wakes);
    ASSERT_TRUE(session->send_data("one"));
    std::string frame;
    ASSERT_EQ(session->next_frame(frame), WebSocketSession::Next::frame);
    ASSERT_TRUE(session->send_data("two"));
    EXPECT_EQ(frame, base64_encode("one"));
    session->frame_written();
    ASSERT_EQ(session->next_frame(frame), WebSocketSession::Next::frame);
    EXPECT_EQ(frame, base64_encode("two"));
}

TEST(WebSocketSession, ClosingReleasesWaitingSendersAndRefusesLaterFrames) {
    Wakes wakes;
    auto session = make_session(wakes);
    ASSERT_TRUE(session->send_text(std::string(WebSocketSession::kQueueBound, 'x')));
    std::atomic<int> refused{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < 3; ++i)
        senders.emplace_back([&] { refused += session->send_text("late") ? 0 : 1; });
    session->close();
    for (auto& t : senders)
        t.join();
    EXPECT_EQ(refused, 3);
    EXPECT_FALSE(session->send_text("after close"));
    EXPECT_FALSE(session->send_data("after close"));
    std::string frame;
    EXPECT_EQ(session->next_frame(frame), WebSocketSession::Next::idle);
    EXPECT_FALSE(session->next_message());
}

TEST(WebSocketSession, RequestedCloseDropsQueuedFramesAndTellsTheWriter) {
    Wakes wakes;
    auto session = make_session(wakes);
    ASSERT_TRUE(session->send_text("queued"));
    session->request_close();
    EXPECT_FALSE(session->send_text("later"));
    std::string frame;
    EXPECT_EQ(session->next_frame(frame), WebSocketSession::Next::close);
}

TEST(WebSocketSession, ReadingPausesWhileMessagesPileUpAndResumesWhenDrained) {
    Wakes wakes;
    auto session = make_session(wakes);
    const std::string message(64 * 1024, 'm');
    int accepted = 0;
    while (session->add_message(message))
        ++accepted;
    EXPECT_GT(accepted, 0);
    EXPECT_EQ(wakes.reader, 0);
    int taken = 0;
    while (wakes.reader == 0) {
        ASSERT_TRUE(session->next_message());
        ++taken;
    }
    EXPECT_EQ(wakes.reader, 1);
    EXPECT_LE(taken, accepted + 1);
    // Messages keep their order and content.
    EXPECT_EQ(*session->next_message(), message);
}

}  // namespace
}  // namespace tarvex
