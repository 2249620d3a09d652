#pragma once

#include <string>

#include "server/http_message.h"
#include "server/server_options.h"
#include "tools/kv_store.h"

namespace tarvex {

// The rate limiter's process-wide store (counts failed and sign-in requests
// by client address and path).
KVStore& request_rate_store();

// POST /api/<functionName>: identifies the client, checks its token, and
// calls the operation on its API object. Any thread; no lock is held while
// the operation runs. A failure that escapes the operation propagates (the
// caller answers 500).
HttpReply handle_api_call(const HttpRequest& request, const std::string& functionName,
                          const ServerOptions& options);

}  // namespace tarvex
