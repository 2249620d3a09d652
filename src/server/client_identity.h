#pragma once

#include <string>

#include "server/http_message.h"
#include "server/server_options.h"

namespace tarvex {

// Who sent a request: address, client id and token (empty means absent).
struct ClientIdentity {
    std::string address;
    std::string client_id;
    std::string token;
};

// The value of one cookie of the request; empty when absent.
std::string request_cookie(const HttpRequest& request, std::string_view name);

// The client address: the peer address, or the last X-Forwarded-For entry
// when the peer is a trusted proxy.
std::string client_address(const HttpRequest& request, const ServerOptions& options);

// Identifies the client of a request from its cookies and user agent. Any
// thread.
ClientIdentity getClientIdAndToken(const HttpRequest& request, const ServerOptions& options);

}  // namespace tarvex
