#include "server/oauth_callback.h"

#include "apis/api_registry.h"
#include "server/client_identity.h"
#include "server/request_rate_store.h"
#include "templs/signin_pages.h"
#include "tools/cloud_client.h"
#include "tools/log.h"
#include "tools/tools.h"

namespace tarvex {
namespace {

HttpReply html(std::string page) {
    return HttpReply::text(200, std::move(page), "text/html; charset=UTF-8");
}

void add_cookie(HttpReply& reply, const std::string& name, const std::string& value) {
    // Appends rather than replaces, so one reply can carry several Set-Cookie headers.
    reply.headers.emplace_back("Set-Cookie", cookie_header_value(name, value));
}

// Where the browser goes after a sign-in: a plain web origin, or this very
// server (an empty base, so "/index.html" is resolved against the request).
std::string origin_or_here(const std::string& base) {
    return is_plain_origin(base) ? base : std::string();
}

std::string text_of(const Json& value) {
    // A string yields its bare text; dump() would keep the JSON quotes around it.
    return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

HttpReply oauthCallback(const HttpRequest& request, const ServerOptions& options) {
    const std::string address = client_address(request, options);
    if (failures_exhausted(address, request.path))
        return HttpReply::text(429, "Too many requests.");
    const std::string code = query_value(request, "code");
    const std::string state = query_value(request, "state");
    const std::string cid = query_value(request, "cid");
    if (code.empty() || state.empty() || cid.empty()) {
        count_failed_request(address, request.path);
        return HttpReply::text(400, "Invalid request");
    }

    ApiRegistry::Ptr api = apiInstances.get(cid);
    const bool registered = api != nullptr;
    if (!registered)
        api = std::make_shared<ApiOverHttp>(cid, request.header("User-Agent"));
    const Json reply = callServerApiPost(
        "/signin/finish", Json{{"code", code}, {"state", state}, {"cid", cid}}, api->cloud_caller());
    if (!reply.is_object()) {
        count_failed_request(address, request.path);
        return HttpReply::text(200, "Something wrong");
    }

    const std::string hint = api->isMobileVersion() ? " You can close this window now."
                                                    : " Please reopen the App and sign in if needed.";
    const auto failed = [&](const std::string& reason) {
        count_failed_request(address, request.path);
        const std::string message = reason + hint;
        if (registered)
            api->sign_in_failed(message);
        return html(render_signin_failed_page(message));
    };
    if (has_errinfo(reply))
        return failed(text_of(reply["errinfo"]));
    auto data = reply.find("data");
    if (data == reply.end() || data->is_null())
        return failed("Invalid response");
    auto token = data->is_object() ? data->find("token") : data->end();
    if (!data->is_object() || token == data->end() || !token->is_string() ||
        token->get_ref<const std::string&>().empty())
        return failed("Authentication failed");

    const std::string user_token = token->get<std::string>();
    if (!registered)
        api = apiInstances.get_or_add(cid, [&] { return api; }).first;
    // A browser's or the mobile app's object takes one token, from the
    // sign-in that made it; a second one would hand its session, streams and
    // connections to whoever completed that sign-in. The desktop window's
    // object belongs to the one user of the machine, who may sign in again;
    // the session loaded under the old token goes then.
    const std::string held = api->userToken();
    if (!held.empty() && held != user_token && !api->isDesktopVersion()) {
        count_failed_request(address, request.path);
        TX_LOG_INFO("Sign-in refused: the client is signed in already", address, cid);
        return html(render_signin_failed_page("This sign-in does not belong to this session." + hint));
    }
    api->sign_in_succeeded(user_token);

    if (api->isDesktopVersion())
        return html(template_signin_success_close);
    if (api->isMobileVersion()) {
        auto tbh = reply.find("tbh");
        const std::string base = (tbh != reply.end() && tbh->is_string()) ? tbh->get<std::string>() : "";
        HttpReply answer = HttpReply::redirect(request, origin_or_here(base) + "/index.html");
        add_cookie(answer, "client_id", cid);
        add_cookie(answer, "client_token", user_token);
        add_cookie(answer, "mobile_token", user_token);
        return answer;
    }
    HttpReply answer = html(render_signin_redirect_page(origin_or_here(api->backendHost()) + "/index.html"));
    add_cookie(answer, "client_id", cid);
    add_cookie(answer, "client_token", user_token);
    return answer;
}

}  // namespace tarvex
