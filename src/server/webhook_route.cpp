/*
 * Both webhook routes run through one function that differs only in header name, secret and
 * handler. It checks the signature over the raw body, then parses, then calls the handler, so
 * nothing unsigned reaches the parser or a handler.
 */
#include "server/webhook_route.h"

#include <cstdlib>
#include <stdexcept>

#include "githook/githook.h"
#include "tools/hmac.h"
#include "tools/json_text.h"

namespace tarvex {
namespace {

using Handler = void (*)(const HeaderList&, const nlohmann::ordered_json&);

HttpReply webhook(const HttpRequest& request, const char* signature_header, const char* secret_name,
                  Handler handler) {
    // An unset variable gives null, which becomes the empty secret below and so a 401.
    const char* secret = std::getenv(secret_name);
    if (!request.has_header(signature_header) ||
        !webhook_signature_matches(secret ? secret : "", request.body, request.header(signature_header)))
        return HttpReply::text(401, "Invalid signature");
    nlohmann::ordered_json payload = parse_json_or_discarded(request.body);
    if (payload.is_discarded())
        throw std::runtime_error("the webhook body is not JSON");
    handler(request.headers, payload);
    // Sent only after the handler has returned; an exception from it passes to the caller instead.
    return HttpReply::text(200, "");
}

}  // namespace

bool webhook_signature_matches(const std::string& secret, const std::string& body,
                               const std::string& signature) {
    if (secret.empty())
        return false;
    // The prefix is part of the comparison, so a bare digest without "sha256=" does not match.
    return constant_time_equals("sha256=" + hmac_sha256_hex(secret, body), signature);
}

HttpReply github_webhook(const HttpRequest& request) {
    return webhook(request, "X-Hub-Signature-256", "GITHUB_WEBHOOK_SECRET", handle_github_event);
}

HttpReply bitbucket_webhook(const HttpRequest& request) {
    return webhook(request, "X-Hub-Signature", "BITBUCKET_WEBHOOK_SECRET", handle_bitbucket_event);
}

}  // namespace tarvex
