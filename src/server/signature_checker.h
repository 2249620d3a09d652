#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "server/http_message.h"
#include "server/nonce_store.h"
#include "server/server_options.h"
#include "tbhs/key_table.h"
#include "tools/kv_store.h"

namespace tarvex {

// Verifies the signed routes of a web host: query parameters `nonce`, `ts`
// (Unix seconds) and `sig`, the lower-case hexadecimal HMAC-SHA256 of nonce
// followed by ts under the key of the web host's own origin (WEBHOST_CONFIG;
// the request cannot choose the key). A request is accepted once, and only
// while `ts` lies within [now - 10 s, now + 300 s]; every failure is counted
// by the rate limiter (outside debug mode) and answered with the limiter's
// variant of its text once the limiter refuses.
//
// Threads: any thread; the key table, the rate-limit store and the nonce
// store each guard themselves.
class SignatureChecker {
  public:
    using Clock = std::function<long long()>;  // Unix seconds

    static constexpr long long kPastSeconds = 10;
    static constexpr long long kFutureSeconds = 300;

    SignatureChecker(KeyTable& keys, KVStore& rate_store, NonceStore& nonces, Clock clock = {});

    // The failure record {errinfo} or, on success, the request's query
    // parameters as a record. `address` is the client address for counting.
    nlohmann::ordered_json check(const HttpRequest& request, const std::string& address, bool debug) const;

  private:
    KeyTable& keys_;
    KVStore& rate_store_;
    NonceStore& nonces_;
    Clock clock_;
};

// The process-wide nonce store shared by every signed route.
NonceStore& signed_request_nonces();

// The design's check of the current request, with the process-wide key
// table, rate-limit store and nonce store.
nlohmann::ordered_json checkSignature(const HttpRequest& request, const ServerOptions& options);

}  // namespace tarvex
