/*
 * Turns a signed query string into either its parameters or a failure record. The checks run in a
 * fixed order: the form of the parameters and the time window, the presence of a key, the HMAC,
 * and last the nonce, which changes shared state. Every failure leaves through one lambda that
 * consults the rate limiter, and checkSignature() binds the whole to the process-wide stores.
 */
#include "server/signature_checker.h"

#include <charconv>
#include <chrono>
#include <optional>

#include "consts/consts.h"
#include "server/client_identity.h"
#include "server/request_rate_store.h"
#include "tools/hmac.h"

namespace tarvex {
namespace {

using Json = nlohmann::ordered_json;

long long unix_now() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// A decimal whole number; nullopt for anything else, a number too long for
// 64 bits included.
std::optional<long long> whole_number(const std::string& text) {
    long long value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, error] = std::from_chars(text.data(), end, value);
    // from_chars() stops at the first foreign character, so "12x" parses as 12 and is turned down
    // by the end test; an empty text, a leading space or a "+" is an error at once.
    if (error != std::errc() || ptr != end)
        return std::nullopt;
    return value;
}

}  // namespace

SignatureChecker::SignatureChecker(KeyTable& keys, KVStore& rate_store, NonceStore& nonces, Clock clock)
    : keys_(keys), rate_store_(rate_store), nonces_(nonces), clock_(clock ? std::move(clock) : unix_now) {}

Json SignatureChecker::check(const HttpRequest& request, const std::string& address, bool debug) const {
    // Counts the failure; the limiter's text once it refuses, else `text`.
    const auto fail = [&](const char* limited, const std::string& text) {
        // In debug mode the short-circuit leaves the rate store untouched.
        const bool refused = !debug && !rate_limit(rate_store_, address + request.path);
        return Json{{"errinfo", refused ? std::string(limited) : text}};
    };

    Json params = Json::object();
    for (auto& [name, value] : parse_query(request.query))
        params[name] = value;
    const auto text = [&](const char* name) {
        auto it = params.find(name);
        return it == params.end() ? std::string() : it->get<std::string>();
    };
    const std::string nonce = text("nonce"), ts_text = text("ts"), sig = text("sig");
    const std::optional<long long> ts = whole_number(ts_text);
    const long long now = clock_();
    // With now = 1000, ts from 990 to 1300 passes; 989 and 1301 fail.
    if (nonce.empty() || sig.empty() || !ts || *ts < now - kPastSeconds || *ts > now + kFutureSeconds)
        return fail("Too many requests1.", "Invalid request");

    const std::optional<KeyTable::WebhostEntry> webhost = keys_.webhost_entry();
    if (!webhost)
        return fail("Too many requests2.", "Cannot find the tarvex backend host configuration.");
    if (webhost->key.empty())
        return fail("Too many requests.",
                    "Cannot find the tarvex backend host configuration. " + webhost->origin);

    // The HMAC covers ts as it was sent, not the parsed number: "7" and "007" need different
    // signatures.
    if (!constant_time_equals(hmac_sha256_hex(webhost->key, nonce + ts_text), sig))
        return fail("Too many requests3.", "Invalid signature");

    // Comes last so that a request with a wrong signature cannot use up a nonce. The time passed,
    // ts + 10, is the last second in which the window above still admits this ts.
    if (!nonces_.remember(nonce, *ts + kPastSeconds, now))
        return fail("Too many requests1.", "Invalid request");
    return params;
}

NonceStore& signed_request_nonces() {
    static NonceStore store;
    return store;
}

Json checkSignature(const HttpRequest& request, const ServerOptions& options) {
    static const SignatureChecker checker(tbhs(), request_rate_store(), signed_request_nonces());
    return checker.check(request, client_address(request, options), IS_DEBUG);
}

}  // namespace tarvex
