#pragma once

#include "server/http_message.h"
#include "server/server_options.h"

namespace tarvex {

// What an HttpServer serves: one function from request to answer, plus the
// limits it reads while taking a request off the socket. Built before the
// server starts and read-only afterwards, so any connection thread may call.
class HttpHandler {
  public:
    virtual ~HttpHandler() = default;

    virtual HttpReply handle(const HttpRequest& request) const = 0;
    virtual const ServerOptions& options() const = 0;
    // Whether "/websocket" upgrades go to the stream channel.
    virtual bool serves_websocket() const { return false; }
};

}  // namespace tarvex
