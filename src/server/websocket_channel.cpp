#include "server/websocket_channel.h"

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <exception>
#include <iostream>
#include <memory>
#include <thread>

#include "consts/consts.h"
#include "server/api_route.h"
#include "server/client_identity.h"
#include "server/http_routes.h"
#include "server/request_guard.h"
#include "server/websocket_handler.h"
#include "server/websocket_session.h"
#include "tools/log.h"

namespace tarvex {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

constexpr std::size_t kMaxMessage = 4u << 20;
// How often a waiting write is tested against the stall limit.
constexpr auto kStallCheck = std::chrono::seconds(1);

// The socket side of one WebSocket connection: the read loop, the one writer
// and the stall check, all on the connection's thread (run()). Other threads
// reach it only through the session's queues, whose wake-ups post here.
class WebSocketChannel {
  public:
    WebSocketChannel(asio::io_context& ioc, beast::tcp_stream& stream, std::string peer,
                     std::chrono::milliseconds stall_limit)
        : ioc_(ioc),
          ws_(stream),
          stall_timer_(ioc),
          first_message_timer_(ioc),
          peer_(std::move(peer)),
          stall_limit_(stall_limit),
          session_(
              std::make_shared<WebSocketSession>([this] { asio::post(ioc_, [this] { write_next(); }); },
                                                 [this] { asio::post(ioc_, [this] { read_next(); }); })) {}

    ~WebSocketChannel() { session_->close(); }

    const std::shared_ptr<WebSocketSession>& session() const { return session_; }

    bool accept(const HttpUpgrade& upgrade, const HeaderList& extra_headers) {
        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = std::chrono::seconds(10);
        timeouts.idle_timeout = std::chrono::seconds(120);
        timeouts.keep_alive_pings = true;
        ws_.set_option(timeouts);
        ws_.set_option(websocket::stream_base::decorator([extra_headers](websocket::response_type& response) {
            for (const auto& [name, value] : extra_headers)
                response.set(name, value);
        }));
        ws_.read_message_max(kMaxMessage);
        ws_.text(true);
        // A frame leaves as one WebSocket frame in one write: Beast would
        // otherwise cut a joined terminal frame into 4 KiB pieces.
        ws_.auto_fragment(false);
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().set_option(asio::ip::tcp::no_delay(true), ignored);
        beast::error_code result = asio::error::operation_aborted;
        ws_.async_accept(upgrade, [&result](beast::error_code ec) { result = ec; });
        ioc_.restart();
        ioc_.run();
        return !result;
    }

    // Until the connection has ended and nothing of it is pending. Closes
    // the connection when `heard` is still false `first_message_limit` after
    // the start: a peer that never sends an accepted message would otherwise
    // hold this thread and the worker for as long as it answers pings.
    void run(std::chrono::milliseconds first_message_limit, const std::atomic<bool>& heard) {
        read_next();
        arm_stall_check();
        first_message_timer_.expires_after(first_message_limit);
        first_message_timer_.async_wait([this, &heard](beast::error_code ec) {
            if (ec || ended_ || closing_ || heard)
                return;
            TX_LOG_INFO("Socket Silent", peer_);
            start_close();
        });
        ioc_.restart();
        ioc_.run();
    }

  private:
    void read_next() {
        if (reading_ || ended_)
            return;
        reading_ = true;
        ws_.async_read(in_, [this](beast::error_code ec, std::size_t) {
            reading_ = false;
            if (ec) {
                if (ec != websocket::error::closed && ec != asio::error::operation_aborted &&
                    ec != asio::error::eof && ec != beast::error::timeout && !ended_)
                    std::cerr << "WebSocket read (" << peer_ << "): " << ec.message() << std::endl;
                end();
                return;
            }
            std::string text = beast::buffers_to_string(in_.data());
            in_.consume(in_.size());
            if (session_->add_message(std::move(text)))
                read_next();
        });
    }

    void write_next() {
        if (writing_ || closing_ || ended_)
            return;
        switch (session_->next_frame(out_)) {
            case WebSocketSession::Next::idle:
                return;
            case WebSocketSession::Next::close:
                start_close();
                return;
            case WebSocketSession::Next::frame:
                break;
        }
        writing_ = true;
        write_started_ = std::chrono::steady_clock::now();
        ws_.async_write(asio::buffer(out_), [this](beast::error_code ec, std::size_t) {
            writing_ = false;
            session_->frame_written();
            if (ec) {
                end();
                return;
            }
            write_next();
        });
    }

    void start_close() {
        closing_ = true;
        ws_.async_close(websocket::close_code::normal, [this](beast::error_code) { end(); });
    }

    void arm_stall_check() {
        stall_timer_.expires_after(kStallCheck);
        stall_timer_.async_wait([this](beast::error_code ec) {
            if (ec || ended_)
                return;
            const auto waited = std::chrono::steady_clock::now() - write_started_;
            if (writing_ && waited > stall_limit_) {
                const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
                std::cerr << "WebSocket (" << peer_ << ") took no data for " << seconds << " s; closed"
                          << std::endl;
                TX_LOG_ERROR("Socket Stalled", peer_, static_cast<long long>(seconds));
                end();
                return;
            }
            arm_stall_check();
        });
    }

    // Closes the socket; every pending operation then completes with an
    // error and run() returns.
    void end() {
        if (ended_)
            return;
        ended_ = true;
        session_->close();
        stall_timer_.cancel();
        first_message_timer_.cancel();
        // The stream's own idle timer would keep run() waiting for minutes.
        websocket::stream_base::timeout off{};
        off.handshake_timeout = websocket::stream_base::none();
        off.idle_timeout = websocket::stream_base::none();
        off.keep_alive_pings = false;
        ws_.set_option(off);
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    asio::io_context& ioc_;
    websocket::stream<beast::tcp_stream&> ws_;
    asio::steady_timer stall_timer_;
    asio::steady_timer first_message_timer_;
    const std::string peer_;
    const std::chrono::milliseconds stall_limit_;
    beast::flat_buffer in_;
    std::string out_;  // the frame being written
    std::chrono::steady_clock::time_point write_started_;
    bool reading_ = false;
    bool writing_ = false;
    bool closing_ = false;
    bool ended_ = false;
    // Last: its wake-ups reach the members above.
    std::shared_ptr<WebSocketSession> session_;
};

}  // namespace

bool is_websocket_upgrade(const HttpUpgrade& message) {
    return websocket::is_upgrade(message);
}

std::optional<HttpReply> serve_websocket(asio::io_context& ioc, beast::tcp_stream& stream,
                                         const HttpUpgrade& upgrade, const HttpRequest& request,
                                         const ServerOptions& options, ConnectionQuota& open) {
    if (!host_allowed(request, options))
        return HttpReply::text(421, "Misdirected request.");
    if (!websocket_origin_allowed(request, IS_DEBUG)) {
        TX_LOG_INFO("Socket Refused", request.peer_address, request.header("Origin"));
        return HttpReply::text(403, "Forbidden: this origin may not open the stream.");
    }
    HttpReply cors;
    if (IS_DEBUG)
        add_cors_headers(request, cors);
    // Checked before the upgrade so that a stranger pins no thread; each
    // message is still checked, as the object may go meanwhile.
    const ClientIdentity who = getClientIdAndToken(request, options);
    if (std::optional<HttpReply> refusal = refuse_unsigned_client(who, request)) {
        TX_LOG_INFO("Socket Refused", who.address, who.client_id);
        for (auto& [name, value] : cors.headers)
            refusal->set_header(name, value);
        return refusal;
    }
    if (!open.try_take(who.address, options.max_websockets_per_address)) {
        TX_LOG_INFO("Socket Refused: too many connections", who.address, who.client_id);
        return HttpReply::text(429, "Too many connections from this address.");
    }
    struct Release {
        ConnectionQuota& open;
        const std::string& address;
        ~Release() { open.release(address); }
    } release{open, who.address};

    WebSocketChannel channel(ioc, stream, request.peer_address, options.websocket_stall_limit);
    if (!channel.accept(upgrade, cors.headers))
        return std::nullopt;
    const std::shared_ptr<WebSocketSession> session = channel.session();
    WebSocketHandler handler(who, session, options.token_recheck_interval);
    std::atomic<bool> heard{false};

    // Messages are handled off the socket's thread: an operation may block
    // (a reconnecting shell), and the socket's frames must keep flowing.
    std::thread worker([&handler, &session, &heard] {
        try {
            while (std::optional<std::string> text = session->next_message()) {
                if (!handler.on_message(*text)) {
                    session->request_close();
                    break;
                }
                heard = true;
            }
        } catch (const std::exception& e) {
            std::cerr << "WebSocket message worker: " << e.what() << std::endl;
            session->request_close();
        }
    });
    // The worker is joined on every way out, a throwing completion handler
    // included: a joinable std::thread going out of scope ends the process.
    auto finish = [&] {
        session->close();
        worker.join();
        handler.on_closed();
    };
    try {
        channel.run(options.websocket_first_message_limit, heard);
    } catch (...) {
        finish();
        throw;
    }
    finish();
    return std::nullopt;
}

}  // namespace tarvex
