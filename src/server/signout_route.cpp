#include "server/signout_route.h"

#include "apis/api_registry.h"
#include "server/client_identity.h"
#include "server/request_guard.h"
#include "tools/log.h"

namespace tarvex {

HttpReply signout(const HttpRequest& request, const ServerOptions& options) {
    const ClientIdentity who = getClientIdAndToken(request, options);
    // A link or form on another site would sign the user out (the cookies
    // go along with a top-level navigation); the page's own sign-out, and a
    // link of the app's, come from this origin.
    if (!same_origin_request(request)) {
        TX_LOG_INFO("Signout refused: another site asked", who.address, request.header("Sec-Fetch-Site"));
        return HttpReply::redirect(request, "/index.html");
    }
    ApiRegistry::Ptr api;
    if (!who.token.empty() && !who.client_id.empty())
        api = apiInstances.get(who.client_id);
    if (!api || !api->token_matches(who.token))
        return HttpReply::redirect(request, "/index.html");

    const bool mobile = api->isMobileVersion();
    nlohmann::ordered_json result = api->signout(nlohmann::ordered_json::object());
    if (result.is_null())
        result = nlohmann::ordered_json::object();
    HttpReply reply;
    const bool signed_out = !has_errinfo(result);
    if (mobile) {
        reply =
            HttpReply::json(result.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
        if (signed_out)
            api->forget_session();
    } else {
        reply = HttpReply::redirect(request, "/index.html");
    }
    if (signed_out) {
        TX_LOG_INFO("Client signout", who.address, who.client_id);
        reply.headers.emplace_back("Set-Cookie", cookie_header_value("client_token", ""));
        reply.headers.emplace_back("Set-Cookie", cookie_header_value("client_id", ""));
    }
    return reply;
}

}  // namespace tarvex
