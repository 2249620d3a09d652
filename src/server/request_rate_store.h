#pragma once

#include <string>

#include "tools/kv_store.h"

namespace tarvex {

// The one rate-limit store of the local server (the design's KVStore): every
// route that counts failed or sign-in requests counts here, by client address
// followed directly by the request path. Lives as long as the process; any
// thread.
KVStore& request_rate_store();

// Counts one failed request of `address` on `path` unless in debug mode;
// true when the limiter refuses it (the caller then answers its "Too many
// requests" text).
bool count_failed_request(const std::string& address, const std::string& path);

// True when the limiter would refuse one more failure of `address` on `path`
// (never in debug mode); counts nothing.
bool failures_exhausted(const std::string& address, const std::string& path);

}  // namespace tarvex
