// The WebSocket route's guards on a real server over real sockets: who may
// upgrade, how long a socket may stay silent, and how many one address may
// hold open.
#include <gtest/gtest.h>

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

    Upgrade open(const std::string& cookie) {
        Upgrade result;
        auto ws = std::make_unique<Socket>(ioc_);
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
    // `limit` passing (timed_out).
    beast::error_code next_read(Socket& ws, std::chrono::seconds limit) {
        beast::flat_buffer buffer;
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

}  // namespace
}  // namespace tarvex
