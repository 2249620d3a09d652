#include "server/http_server.h"

#include "tools/tools.h"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <csignal>
#include <iostream>
#include <list>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "server/beast_request.h"
#include "server/client_identity.h"
#include "server/connection_quota.h"
#include "server/http_handler.h"
#include "server/websocket_channel.h"
#include "tools/log.h"

namespace tarvex {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Each deadline spans a whole step, not a single packet: the header gets 60 seconds, and the body
// then gets a fresh 60. As the wait for the next request is part of the header read, this also
// limits how long an idle kept-alive connection stays open.
constexpr auto kReadTimeout = std::chrono::seconds(60);
constexpr auto kWriteTimeout = std::chrono::seconds(60);
constexpr auto kDrainTimeout = std::chrono::seconds(2);
// This limits one wait for socket space, in milliseconds, so a long file may take longer in total
// as long as the client keeps reading.
constexpr int kSendfilePollMs = 60'000;

std::string address_text(const tcp::endpoint& endpoint) {
    asio::ip::address address = endpoint.address();
    // An IPv4 client accepted on an IPv6 socket has a mapped address. Unwrapping it gives one
    // spelling per client, for the proxy list as well as for counts kept by address.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address.to_string();
}

// One client connection, served on its own thread with its own io_context.
// Asynchronous operations with time-outs are run to completion one at a time
// (run_op), so the code reads like blocking I/O but nothing waits forever.
// The listener thread may only call post_stop(); everything else belongs to
// the connection's thread.
class Connection {
  public:
    // `counted`: the address whose slot in `per_address` the connection
    // holds from its accept on (empty for a trusted proxy, whose requests
    // are counted one by one by the address they were forwarded for).
    Connection(const HttpHandler& routes, ConnectionQuota& websockets, ConnectionQuota& per_address,
               std::string counted, tcp::socket accepted)
        : routes_(routes),
          websockets_(websockets),
          per_address_(per_address),
          counted_(std::move(counted)),
          stream_(ioc_) {
        const tcp protocol = accepted.local_endpoint().protocol();
        stream_.socket().assign(protocol, accepted.release());
        // Asio accepts without SOCK_CLOEXEC.
        set_close_on_exec(stream_.socket().native_handle());
        thread_ = std::thread([this] {
            try {
                serve();
            } catch (const std::exception& e) {
                std::cerr << "Connection failed: " << e.what() << std::endl;
            } catch (...) {
            }
            release_slot();
            finished_ = true;
        });
    }

    // Destroying a connection that is still serving blocks until its thread ends, so call
    // post_stop() first.
    ~Connection() {
        if (thread_.joinable())
            thread_.join();
    }

    bool finished() const { return finished_; }

    // Ends the connection after the request it is busy with.
    void post_stop() {
        stopping_ = true;
        // The shutdown is queued because the socket belongs to the connection's thread, and it
        // runs inside run_op. It makes a read that is waiting for the next request finish at once.
        asio::post(ioc_, [this] {
            beast::error_code ec;
            stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        });
    }

  private:
    void release_slot() {
        if (!counted_.empty())
            per_address_.release(counted_);
        counted_.clear();
    }

    // Starts one asynchronous operation and runs the io_context until no work is left, so locals
    // captured by reference stay valid throughout. If the handler is never called, the result
    // remains operation_aborted.
    template <class Start>
    beast::error_code run_op(Start&& start) {
        beast::error_code result = asio::error::operation_aborted;
        start([&result](beast::error_code ec, std::size_t) { result = ec; });
        // A context that has run out of work stays stopped, and run() would return at once without
        // this.
        ioc_.restart();
        ioc_.run();
        return result;
    }

    void serve() {
        beast::error_code ec;
        const tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
        if (ec)
            return;
        peer_address_ = address_text(peer);
        const ServerOptions& options = routes_.options();
        beast::flat_buffer buffer;
        while (!stopping_) {
            http::request_parser<http::string_body> parser;
            parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
            parser.body_limit(options.max_body_bytes);
            stream_.expires_after(options.header_time_limit);
            ec = run_op([&](auto handler) { http::async_read_header(stream_, buffer, parser, handler); });
            if (ec) {
                refuse(ec);
                break;
            }
            if (iequals(parser.get()[http::field::expect], "100-continue")) {
                static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                stream_.expires_after(kWriteTimeout);
                ec = run_op(
                    [&](auto handler) { asio::async_write(stream_, asio::buffer(kContinue), handler); });
                if (ec)
                    break;
            }
            if (!parser.is_done()) {
                stream_.expires_after(kReadTimeout);
                ec = run_op([&](auto handler) { http::async_read(stream_, buffer, parser, handler); });
                if (ec) {
                    refuse(ec);
                    break;
                }
            }
            http::request<http::string_body> message = parser.release();
            // A proxy's request holds a slot of the address it came from
            // while it is served.
            std::string forwarded_for;
            if (counted_.empty()) {
                HttpRequest head = to_request(http::request<http::string_body>(message.base()));
                forwarded_for = client_address(head, options);
                if (!per_address_.try_take(forwarded_for, options.connections_per_address)) {
                    HttpReply busy = HttpReply::text(429, "Too many connections from this address.");
                    write_reply(busy, false, false);
                    break;
                }
            }
            struct ForwardedSlot {
                ConnectionQuota& quota;
                const std::string& address;
                ~ForwardedSlot() {
                    if (!address.empty())
                        quota.release(address);
                }
            } forwarded_slot{per_address_, forwarded_for};
            if (routes_.serves_websocket() && is_websocket_upgrade(message)) {
                // The stream channel takes the connection over for its life.
                HttpRequest request = to_request(http::request<http::string_body>(message));
                if (request.path == "/websocket") {
                    // WebSockets have a cap of their own.
                    release_slot();
                    if (!forwarded_for.empty())
                        per_address_.release(forwarded_for);
                    forwarded_for.clear();
                    std::optional<HttpReply> refusal =
                        serve_websocket(ioc_, stream_, message, request, routes_.options(), websockets_);
                    if (refusal)
                        write_reply(*refusal, false, false);
                    break;
                }
            }
            const bool keep_alive = message.keep_alive();
            const bool head = message.method() == http::verb::head;
            HttpReply reply = routes_.handle(to_request(std::move(message)));
            if (!write_reply(reply, head, keep_alive && !stopping_) || !keep_alive)
                break;
        }
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream_.socket().close(ec);
    }

    HttpRequest to_request(http::request<http::string_body>&& message) const {
        return from_beast_request(std::move(message), peer_address_);
    }

    // Answers a request that could not be read, when the client is still
    // there to read the answer, then lets its remaining bytes drain.
    void refuse(const beast::error_code& ec) {
        // Status 0 means that no answer is sent, as after a time-out or a lost connection.
        int status = 0;
        std::string text;
        if (ec == http::error::header_limit) {
            status = 431;
            text = "Request header fields too large.";
        } else if (ec == http::error::body_limit) {
            status = 413;
            // Parser errors share one category, which separates malformed input from socket errors
            // and time-outs. The two excluded codes belong to it as well, but mean that the client
            // closed its side.
            text = "Request body too large.";
        } else if (ec.category() == beast::error_code(http::error::end_of_stream).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message) {
            status = 400;
            text = "Bad request.";
        }
        if (status == 0)
            return;
        HttpReply reply = HttpReply::text(status, text);
        if (!write_reply(reply, false, false))
            return;
        beast::error_code ignored;
        // Closing a socket with unread input can make TCP reset the connection and destroy the
        // answer before the client reads it. So only the sending side is closed here, and the
        // input is read and thrown away.
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        std::array<char, 16384> sink;
        std::size_t drained = 0;
        // Set once before the loop, so the 2 seconds cover the whole drain. The other bound is 1
        // MiB (1u << 20), or 64 full reads of 16384 bytes.
        stream_.expires_after(kDrainTimeout);
        while (drained < (1u << 20)) {
            std::size_t got = 0;
            beast::error_code read_ec = run_op([&](auto handler) {
                stream_.async_read_some(asio::buffer(sink),
                                        [&got, handler](beast::error_code e, std::size_t n) mutable {
                                            got = n;
                                            handler(e, n);
                                        });
            });
            if (read_ec)
                break;
            drained += got;
        }
    }

    bool write_reply(HttpReply& reply, bool head, bool keep_alive) {
        http::response<http::string_body> response;
        response.version(11);
        response.result(static_cast<unsigned>(reply.status));
        for (auto& [name, value] : reply.headers)
            response.insert(name, value);
        response.keep_alive(keep_alive);
        const bool no_length = reply.status == 304 || reply.status == 204 || reply.status < 200;
        if (!no_length)
            response.content_length(reply.file ? reply.file->length : reply.body.size());
        if (!head && !no_length)
            response.body() = std::move(reply.body);
        if (reply.file && !head && !no_length && reply.file->length > 0)
            return send_header_before_file(response.base()) && send_file(*reply.file);
        http::response_serializer<http::string_body> serializer(response);
        stream_.expires_after(kWriteTimeout);
        beast::error_code ec = run_op([&](auto handler) { http::async_write(stream_, serializer, handler); });
        return !ec;
    }

    // The header of a file's answer is sent with MSG_MORE: it then leaves in
    // the file's first segment instead of a small packet of its own, with no
    // timer or wake-up of the connection's loop between the two.
    bool send_header_before_file(const http::response_header<>& header) {
        std::ostringstream text;
        text << header;
        const std::string bytes = std::move(text).str();
        if (!file_socket_ready_) {
            // No Nagle wait either: the answer's last partial segment would
            // otherwise wait for the client's delayed ACK (40 ms).
            beast::error_code ec;
            stream_.socket().native_non_blocking(true, ec);
            if (!ec)
                stream_.socket().set_option(tcp::no_delay(true), ec);
            if (ec)
                return false;
            file_socket_ready_ = true;
        }
        const int sock = stream_.socket().native_handle();
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(sock, bytes.data() + sent, bytes.size() - sent, MSG_MORE | MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable(sock))
                continue;
            return false;
        }
        return true;
    }

    bool wait_writable(int sock) const {
        pollfd waiting{sock, POLLOUT, 0};
        return ::poll(&waiting, 1, kSendfilePollMs) > 0 && !stopping_;
    }

    bool send_file(const FileRange& file) {
        const int sock = stream_.socket().native_handle();
        off_t offset = static_cast<off_t>(file.offset);
        std::uint64_t remaining = file.length;
        while (remaining > 0) {
            const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, 1u << 30));
            const ssize_t sent = ::sendfile(sock, file.fd.get(), &offset, chunk);
            if (sent > 0) {
                remaining -= static_cast<std::uint64_t>(sent);
                continue;
            }
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable(sock))
                continue;
            return false;  // an error, or the file shrank under us
        }
        return true;
    }

    const HttpHandler& routes_;
    ConnectionQuota& websockets_;
    ConnectionQuota& per_address_;
    std::string counted_;  // connection thread only
    asio::io_context ioc_;
    beast::tcp_stream stream_;  // declared after ioc_: destroyed first
    std::string peer_address_;
    bool file_socket_ready_ = false;  // non-blocking, TCP_NODELAY
    // Written by the listener thread and read by this one; finished_ goes the other way.
    std::atomic<bool> stopping_{false};
    std::atomic<bool> finished_{false};
    std::thread thread_;  // last: started once everything else exists
};

}  // namespace

struct HttpServer::Impl {
    explicit Impl(const HttpHandler& r) : routes(r) {}

    void accept_next() {
        acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (stopping)
                return;
            if (ec) {
                // Out of descriptors and the like: try again shortly rather
                // than spin.
                retry.expires_after(std::chrono::milliseconds(100));
                retry.async_wait([this](beast::error_code) {
                    if (!stopping)
                        accept_next();
                });
                return;
            }
            reap_finished();
            admit(std::move(socket));
            accept_next();
        });
    }

    // Serves the connection unless the server or its address is full.
    void admit(tcp::socket socket) {
        const ServerOptions& options = routes.options();
        beast::error_code ec;
        const tcp::endpoint peer = socket.remote_endpoint(ec);
        if (ec)
            return;
        if (connections.size() >= options.max_connections) {
            if (!full) {
                // Once per episode: a flood would fill the log otherwise.
                full = true;
                const std::string text = "All " + std::to_string(options.max_connections) +
                                         " connections are open; new ones are refused until some end";
                std::cerr << text << std::endl;
                if (auto logger = log_file())
                    logger->warn(text);
            }
            socket.close(ec);
            return;
        }
        full = false;
        std::string address = address_text(peer);
        const auto& proxies = options.trusted_proxies;
        if (std::find(proxies.begin(), proxies.end(), address) != proxies.end()) {
            address.clear();
        } else if (!per_address.try_take(address, options.connections_per_address)) {
            socket.close(ec);
            return;
        }
        try {
            connections.push_back(
                std::make_unique<Connection>(routes, websockets, per_address, address, std::move(socket)));
        } catch (const std::exception& e) {
            if (!address.empty())
                per_address.release(address);
            std::cerr << "Cannot serve a connection: " << e.what() << std::endl;
        }
    }

    void reap_finished() {
        // Removing an entry destroys the Connection and joins its thread, which has already set
        // its flag as its last step.
        connections.remove_if([](const std::unique_ptr<Connection>& c) { return c->finished(); });
    }

    const HttpHandler& routes;
    ConnectionQuota websockets;   // outlives every connection (declared before them)
    ConnectionQuota per_address;  // the same
    bool full = false;            // listener thread only: the last refusal was logged
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    asio::steady_timer retry{ioc};
    std::list<std::unique_ptr<Connection>> connections;  // listener thread only
    std::function<void()> stopping_hook;
    std::atomic<bool> stopping{false};
    std::atomic<int> port{0};
};

HttpServer::HttpServer(const HttpHandler& routes) : impl_(std::make_unique<Impl>(routes)) {}

HttpServer::~HttpServer() {
    // run() must have returned by now, since the list is cleared on the calling thread.
    stop();
    impl_->connections.clear();  // joins what a run() that never ran left
}

void HttpServer::listen(const std::string& host, int port) {
    // Writing to a socket whose peer has gone must fail with EPIPE, not kill
    // the process (sendfile has no MSG_NOSIGNAL).
    std::signal(SIGPIPE, SIG_IGN);
    beast::error_code ec;
    tcp::resolver resolver(impl_->ioc);
    // An empty host listens on loopback only, and of several results just the first is used.
    auto results = resolver.resolve(host.empty() ? "127.0.0.1" : host, std::to_string(port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty())
        throw std::runtime_error("cannot resolve " + host + ": " + ec.message());
    const tcp::endpoint endpoint = results.begin()->endpoint();
    tcp::acceptor& acceptor = impl_->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        set_close_on_exec(acceptor.native_handle());
    // Lets a restarted server bind its port while old connections still linger in TIME_WAIT.
    if (!ec)
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // Each step ran only if the one before succeeded, so ec holds the first failure. Closing the
    // acceptor allows another listen() with a different port.
    if (ec) {
        beast::error_code ignored;
        acceptor.close(ignored);
        throw std::runtime_error(ec.message());
    }
    // With port 0 the system picks a free one, so the real number is read back; port() gives 0
    // until then.
    impl_->port = acceptor.local_endpoint().port();
}

int HttpServer::port() const {
    return impl_->port;
}

// The hook is stored without a lock, so set it before run() starts.
void HttpServer::on_stopping(std::function<void()> hook) {
    impl_->stopping_hook = std::move(hook);
}

void HttpServer::run() {
    if (!impl_->stopping)
        impl_->accept_next();
    impl_->ioc.run();
    // Connections are told to stop before the hook runs, so that a request released by the hook is
    // the last one its connection serves.
    for (auto& connection : impl_->connections)
        connection->post_stop();
    // A request may wait on a server for minutes (a command with no time
    // limit, a pipeline): end what it waits on, or the join below waits too.
    if (impl_->stopping_hook) {
        try {
            impl_->stopping_hook();
        } catch (const std::exception& e) {
            std::cerr << "Closing sessions at shutdown failed: " << e.what() << std::endl;
        }
    }
    impl_->connections.clear();  // joins every connection thread
}

void HttpServer::stop() {
    // Only the first call does the work; later ones, including the destructor's, return here.
    if (impl_->stopping.exchange(true))
        return;
    // The acceptor, the timer and the list belong to the listener, so they are touched on its
    // thread. Cancelling the timer ends a pending retry, which would otherwise keep run() waiting.
    asio::post(impl_->ioc, [impl = impl_.get()] {
        beast::error_code ignored;
        impl->acceptor.close(ignored);
        impl->retry.cancel();
        for (auto& connection : impl->connections)
            connection->post_stop();
    });
}

}  // namespace tarvex
