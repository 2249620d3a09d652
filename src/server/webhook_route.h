#pragma once

#include <string>

#include "server/http_message.h"

namespace tarvex {

// POST /webhook/github and POST /webhook/bitbucket: a delivery is genuine
// when its signature header is "sha256=" followed by the lower-case
// hexadecimal HMAC-SHA256 of the raw body bytes under the secret of
// GITHUB_WEBHOOK_SECRET / BITBUCKET_WEBHOOK_SECRET (an absent or empty secret
// refuses every delivery). Not genuine: 401 "Invalid signature". A genuine
// body that is not JSON fails the request (500); otherwise the handler runs
// and the answer is 200 with an empty body. Any thread.
HttpReply github_webhook(const HttpRequest& request);
HttpReply bitbucket_webhook(const HttpRequest& request);

// True when `signature` is "sha256=" and the HMAC of `body` under `secret`,
// compared in constant time; false for an empty secret.
bool webhook_signature_matches(const std::string& secret, const std::string& body,
                               const std::string& signature);

}  // namespace tarvex
