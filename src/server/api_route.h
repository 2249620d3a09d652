#pragma once

#include <optional>
#include <string>

#include "server/client_identity.h"
#include "server/http_message.h"
#include "server/server_options.h"

namespace tarvex {

// POST /api/<functionName>: identifies the client, checks its token, and
// calls the operation on its API object. Any thread; no lock is held while
// the operation runs. A failure that escapes the operation propagates (the
// caller answers 500).
// The answer /api/ gives a client that is not signed in (no client id or
// token, no API object, a token that is not the object's), counted by the
// rate limiter as that route counts it; nothing for a signed-in client.
std::optional<HttpReply> refuse_unsigned_client(const ClientIdentity& who, const HttpRequest& request);

HttpReply handle_api_call(const HttpRequest& request, const std::string& functionName,
                          const ServerOptions& options);

}  // namespace tarvex
