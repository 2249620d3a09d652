#pragma once

#include "server/http_message.h"
#include "server/server_options.h"

namespace tarvex {

// Checks that keep other web pages from driving this server through the
// user's browser. Pure functions; any thread.

// False when the server answers loopback names only
// (options.loopback_host_only, the desktop's server) and the request's Host
// names anything else: a page of another site that reached 127.0.0.1 by
// re-pointing its own host name (DNS rebinding). A request without Host is
// not a browser's and passes.
bool host_allowed(const HttpRequest& request, const ServerOptions& options);

// True when a WebSocket upgrade may proceed: it has no Origin (not sent by a
// browser page), its Origin is this server's own (http or https and the
// request's Host), or, in debug mode, one of the development origins.
bool websocket_origin_allowed(const HttpRequest& request, bool debug);

// False for a request that a browser says another site made: a
// Sec-Fetch-Site other than "same-origin" or "none" (typed or bookmarked),
// else an Origin or Referer that is not this server's own. A request without
// these headers is not a browser page's and passes.
bool same_origin_request(const HttpRequest& request);

}  // namespace tarvex
