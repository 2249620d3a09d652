#pragma once

#include <string>

#include "server/http_message.h"
#include "server/server_options.h"

namespace tarvex {

// POST /api/<functionName>: identifies the client, checks its token, and
// calls the operation on its API object. Any thread; no lock is held while
// the operation runs. A failure that escapes the operation propagates (the
// caller answers 500).
HttpReply handle_api_call(const HttpRequest& request, const std::string& functionName,
                          const ServerOptions& options);

}  // namespace tarvex
