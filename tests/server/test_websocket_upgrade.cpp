// The WebSocket route's guards on a real server over real sockets: who may
// upgrade, how long a socket may stay silent, and how many one address may
// hold open.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apis/api_over_http.h"
#include "apis/api_registry.h"
#include "server/http_routes.h"
#include "server/http_server.h"
#include "support/temp_home.h"

namespace tarvex {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Socket = websocket::stream<tcp::socket>;

const std::string kSignedIn = "client_id=ws-client; client_token=tok";

struct Upgrade {
    unsigned status = 0;
    std::string body;
    std::unique_ptr<Socket> ws;  // null when refused
};

class WebSocketUpgrade : public ::testing::Test {
  protected:
    void SetUp() override {
        auto api = std::make_shared<ApiOverHttp>("ws-client", "ua");
        api->set_user_token("tok");
        apiInstances.put("ws-client", api);
    }

    void TearDown() override {
        if (server_) {
            server_->stop();
            runner_.join();
        }
        apiInstances.remove("ws-client");
    }

    void start(ServerOptions options) {
        routes_ = std::make_unique<HttpRoutes>(std::move(options));
        server_ = std::make_unique<HttpServer>(*routes_);
        server_->listen("127.0.0.1", 0);
        runner_ = std::thread([this] { server_->run(); });
    }

    Upgrade open(const std::string& cookie, int receive_buffer = 0) {
        Upgrade result;
        auto ws = std::make_unique<Socket>(ioc_);
        if (receive_buffer > 0) {
            // Set before connecting, so that the window is small from the start.
            ws->next_layer().open(tcp::v4());
            ws->next_layer().set_option(asio::socket_base::receive_buffer_size(receive_buffer));
        }
        ws->next_layer().connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server_->port())));
        ws->set_option(websocket::stream_base::decorator([cookie](websocket::request_type& request) {
            if (!cookie.empty())
                request.set(http::field::cookie, cookie);
        }));
        websocket::response_type response;
        beast::error_code ec;
        ws->handshake(response, "127.0.0.1:" + std::to_string(server_->port()), "/websocket", ec);
        result.status = response.result_int();
        result.body = response.body();
        if (!ec)
            result.ws = std::move(ws);
        return result;
    }

    // What ends the next read: a frame (no error), the server's close, or
    // `limit` passing (timed_out). The frame goes into `into` when given.
    beast::error_code next_read(Socket& ws, std::chrono::seconds limit, beast::flat_buffer* into = nullptr) {
        beast::flat_buffer own;
        beast::flat_buffer& buffer = into ? *into : own;
        beast::error_code result = asio::error::timed_out;
        bool done = false;
        ws.async_read(buffer, [&](beast::error_code ec, std::size_t) {
            result = ec;
            done = true;
        });
        ioc_.restart();
        ioc_.run_for(limit);
        if (!done) {
            beast::error_code ignored;
            ws.next_layer().cancel(ignored);
            ioc_.restart();
            ioc_.run();
            return asio::error::timed_out;
        }
        return result;
    }

    std::shared_ptr<SocketConnection> registered(const std::string& key) {
        for (int i = 0; i < 200; ++i) {
            if (auto connection = apiInstances.get("ws-client")->socketConnections().get(key))
                return connection;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return nullptr;
    }

    test::TempHome home_;
    asio::io_context ioc_;
    std::unique_ptr<HttpRoutes> routes_;
    std::unique_ptr<HttpServer> server_;
    std::thread runner_;
};

TEST_F(WebSocketUpgrade, ClientNotSignedInIsRefusedWithTheApiRouteAnswer) {
    start(ServerOptions{});
    struct Case {
        const char* cookie;
        const char* body;
    };
    const Case cases[] = {
        {"", "{}"},
        {"client_id=ws-client", "{}"},
        {"client_id=nobody; client_token=tok",
         R"({"errinfo":"Session expired. Please reload or re-open the app."})"},
        {"client_id=ws-client; client_token=guess", R"({"errinfo":"Unauthorized."})"},
    };
    for (const Case& c : cases) {
        const Upgrade refused = open(c.cookie);
        EXPECT_EQ(refused.ws, nullptr) << c.cookie;
        EXPECT_EQ(refused.status, 200u) << c.cookie;
        EXPECT_EQ(refused.body, c.body) << c.cookie;
    }
    const Upgrade accepted = open(kSignedIn);
    ASSERT_NE(accepted.ws, nullptr);
    EXPECT_EQ(accepted.status, 101u);
}

TEST_F(WebSocketUpgrade, SocketWithoutAnAcceptedMessageIsClosedAfterTheLimit) {
    ServerOptions options;
    options.websocket_first_message_limit = std::chrono::milliseconds(300);
    start(options);
    const Upgrade silent = open(kSignedIn);
    ASSERT_NE(silent.ws, nullptr);
    // Bounded only against a hang.
    EXPECT_EQ(next_read(*silent.ws, std::chrono::seconds(60)), websocket::error::closed);

    // One accepted message is enough: the socket then stays open, pinged
    // or not, until the page closes it.
    const Upgrade talking = open(kSignedIn);
    ASSERT_NE(talking.ws, nullptr);
    talking.ws->write(asio::buffer(std::string(R"({"action":"ping","uniqueKey":"tab1"})")));
    EXPECT_EQ(next_read(*talking.ws, std::chrono::seconds(2)), asio::error::timed_out);
}

TEST_F(WebSocketUpgrade, OpenSocketsPerAddressAreCapped) {
    ServerOptions options;
    options.max_websockets_per_address = 3;
    start(options);
    std::vector<std::unique_ptr<Socket>> open_sockets;
    for (int i = 0; i < 3; ++i) {
        Upgrade accepted = open(kSignedIn);
        ASSERT_NE(accepted.ws, nullptr) << i;
        open_sockets.push_back(std::move(accepted.ws));
    }
    const Upgrade refused = open(kSignedIn);
    EXPECT_EQ(refused.ws, nullptr);
    EXPECT_EQ(refused.status, 429u);

    // A closed socket gives its place back once the server has seen it go.
    open_sockets.front()->close(websocket::close_code::normal);
    open_sockets.erase(open_sockets.begin());
    Upgrade again;
    for (int i = 0; i < 100 && !again.ws; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        again = open(kSignedIn);
    }
    EXPECT_NE(again.ws, nullptr);
}

// An upgraded connection leaves the cap of plain HTTP connections for the
// WebSocket cap: a page's terminals do not use up its address's requests.
TEST_F(WebSocketUpgrade, OpenSocketsCountApartFromTheConnectionCap) {
    ServerOptions options;
    options.connections_per_address = 2;
    options.max_websockets_per_address = 4;
    start(options);
    std::vector<std::unique_ptr<Socket>> open_sockets;
    for (int i = 0; i < 4; ++i) {
        Upgrade accepted = open(kSignedIn);
        ASSERT_NE(accepted.ws, nullptr) << i;
        open_sockets.push_back(std::move(accepted.ws));
    }
}

TEST_F(WebSocketUpgrade, PageThatStopsReadingIsCutAfterTheStallLimitWithBoundedMemory) {
    ServerOptions options;
    options.websocket_stall_limit = std::chrono::milliseconds(1000);
    start(options);
    const Upgrade stalled = open(kSignedIn, 4096);
    ASSERT_NE(stalled.ws, nullptr);
    stalled.ws->write(asio::buffer(std::string(R"({"action":"init","uniqueKey":"workspace"})")));
    const Upgrade reader = open(kSignedIn);
    ASSERT_NE(reader.ws, nullptr);
    reader.ws->write(asio::buffer(std::string(R"({"action":"init","uniqueKey":"tab2"})")));
    const std::shared_ptr<SocketConnection> to_stalled = registered("workspace");
    const std::shared_ptr<SocketConnection> to_reader = registered("tab2");
    ASSERT_NE(to_stalled, nullptr);
    ASSERT_NE(to_reader, nullptr);

    // The producer (an SSH read loop in the program) sends until the
    // connection refuses: it is held back while the queue is full and let go
    // when the stalled page is cut. The page never reads a byte.
    const std::string frame(64 * 1024, 'x');
    std::size_t accepted = 0;
    std::atomic<bool> refused = false;
    std::thread producer([&] {
        while (accepted < (256u << 20) && to_stalled->send_text(frame))
            accepted += frame.size();
        refused = true;
    });
    // Bounded only against a hang: without the cut the producer waits for
    // ever on the full queue; then it is let go and the test fails.
    for (int i = 0; i < 600 && !refused; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const bool cut = refused;
    if (!cut)
        to_stalled->request_close();
    producer.join();
    ASSERT_TRUE(cut) << "the page that stopped reading was not cut";
    // Everything taken sits in the send queue or the sockets' buffers: a few
    // MiB, not what the producer offered.
    EXPECT_LT(accepted, 32u << 20);
    EXPECT_FALSE(to_stalled->send_text("late"));

    // The other page's stream went on.
    ASSERT_TRUE(to_reader->send_text("still here"));
    beast::flat_buffer buffer;
    EXPECT_EQ(next_read(*reader.ws, std::chrono::seconds(60), &buffer), beast::error_code{});
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), "still here");
}

}  // namespace
}  // namespace tarvex
