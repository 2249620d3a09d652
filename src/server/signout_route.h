#pragma once

#include "server/http_message.h"
#include "server/server_options.h"

namespace tarvex {

// GET /signout: signs out the client that presents its own token (cookies as
// for every route) and clears its cookies; the mobile app gets the sign-out
// result as JSON and its object forgets the token, every other case a
// redirect to "/index.html". A request that another site made
// (same_origin_request) changes nothing. Any thread.
HttpReply signout(const HttpRequest& request, const ServerOptions& options);

}  // namespace tarvex
