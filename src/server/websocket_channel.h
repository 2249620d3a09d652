#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>

#include "server/connection_quota.h"
#include "server/http_message.h"
#include "server/server_options.h"

namespace tarvex {

using HttpUpgrade = boost::beast::http::request<boost::beast::http::string_body>;

// True for a WebSocket upgrade request.
bool is_websocket_upgrade(const HttpUpgrade& message);

// Serves the WebSocket stream channel on a connection whose upgrade request
// (`upgrade`, and the same as `request`) has been read: refuses a foreign
// origin or host, a client that is not signed in and an address that has
// its share of open connections (counted in `open`), accepts, then reads the
// page's messages, hands them to a message worker and writes the queued
// frames, until the connection ends. Runs on the connection's thread, which
// owns `ioc` and `stream`; returns the reply to send when the upgrade is
// refused, nothing once the WebSocket ended.
std::optional<HttpReply> serve_websocket(boost::asio::io_context& ioc, boost::beast::tcp_stream& stream,
                                         const HttpUpgrade& upgrade, const HttpRequest& request,
                                         const ServerOptions& options, ConnectionQuota& open);

}  // namespace tarvex
