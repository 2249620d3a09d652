#pragma once

#include "server/http_handler.h"
#include "server/http_message.h"
#include "server/route_table.h"
#include "server/server_options.h"

namespace tarvex {

// The local server's whole answer to one request: the route table, the CORS
// headers of debug mode and status 500 for a failure that escapes a handler.
// Built before the server starts; any thread may call handle() afterwards.
class HttpRoutes : public HttpHandler {
  public:
    explicit HttpRoutes(ServerOptions options);

    HttpRoutes(const HttpRoutes&) = delete;
    HttpRoutes& operator=(const HttpRoutes&) = delete;

    HttpReply handle(const HttpRequest& request) const override;
    const ServerOptions& options() const override { return options_; }
    bool serves_websocket() const override { return true; }

  private:
    ServerOptions options_;
    RouteTable table_;
};

// True for one of debug mode's development origins.
bool is_cors_origin(std::string_view origin);

// Debug mode's CORS headers for the request's Origin.
void add_cors_headers(const HttpRequest& request, HttpReply& reply);

}  // namespace tarvex
