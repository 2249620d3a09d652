#include "server/api_route.h"

#include <optional>
#include <set>

#include "apis/api_registry.h"
#include "auth/sign_in.h"
#include "consts/consts.h"
#include "server/client_identity.h"
#include "server/client_keeper.h"
#include "server/request_rate_store.h"
#include "tools/json_text.h"
#include "tools/log.h"
#include "tools/tools.h"

namespace tarvex {
namespace {

const char* const kSessionExpired = "Session expired. Please reload or re-open the app.";

const std::set<std::string> kSignInSet = {"signInWithEmail", "signInWithGithub", "signInWithGoogle"};

HttpReply answer(const Json& record) {
    return HttpReply::json(to_reply_text(record));
}

HttpReply errinfo(const std::string& text) {
    return answer(Json{{"errinfo", text}});
}

// "application/json" or any "+json" type, parameters ignored.
bool declared_json(const HttpRequest& request) {
    std::string type = request.header("Content-Type");
    type = type.substr(0, type.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
        type.pop_back();
    for (char& c : type)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return type == "application/json" || (type.starts_with("application/") && type.ends_with("+json"));
}

// Counts a failed request unless in debug mode; true when it must be refused.
bool too_many(const ClientIdentity& who, const HttpRequest& request) {
    return count_failed_request(who.address, request.path);
}

bool is_session_reply(const Json& result) {
    return result.is_object() && !result.empty() && !has_errinfo(result);
}

// The answer to a client without a client id or a token.
HttpReply anonymous_answer(const ClientIdentity& who, const HttpRequest& request) {
    if (!who.token.empty() && too_many(who, request))
        return errinfo("Too many requests.");
    return answer(Json::object());
}

// The answer when `api` (the object registered under the client id, maybe
// none) does not belong to the client; nothing when it does.
std::optional<HttpReply> refusal_for(const ClientIdentity& who, const HttpRequest& request,
                                     const ApiRegistry::Ptr& api, bool check_token) {
    if (!api) {
        if (too_many(who, request))
            return errinfo("Too many requests.");
        return errinfo(kSessionExpired);
    }
    if (check_token && !api->token_matches(who.token)) {
        if (too_many(who, request))
            return errinfo("Too many requests.");
        return errinfo("Unauthorized.");
    }
    return std::nullopt;
}

// A sign-in start. The desktop window's object signs in under its own id;
// every other client gets a new object under an id chosen here, registered
// only once the service has issued a sign-in state for it: a client id
// named by a cookie is never bound to a sign-in, so nobody can complete a
// sign-in on an object that another person uses.
Json start_sign_in(const ClientIdentity& who, const std::string& functionName, const Json& params,
                   const std::string& user_agent) {
    const std::string desktop_id = apiInstances.desktop_client_id();
    ApiRegistry::Ptr api;
    if (!desktop_id.empty() && who.client_id == desktop_id)
        api = apiInstances.get(desktop_id);
    const bool fresh = !api;
    if (fresh) {
        const std::string client_id = md5_hex(user_agent + "@" + who.address + getRandomString(64));
        api = std::make_shared<ApiOverHttp>(client_id, user_agent);
    }
    api->set_client_user_agent(user_agent);
    const Operation* operation = api->find_operation(functionName);
    Json result = operation ? (*operation)(*api, params) : Json();
    if (result.is_null())
        result = Json::object();
    if (fresh && !has_errinfo(result))
        apiInstances.put(api->clientId(), api);
    return result;
}

// reloadUserSession from cookies. The token is tried on an object of its
// own that is registered only once the service has answered it with a
// session: until then the client id names no object (or its old one, whose
// token was proven), so requests that race the reload with invented cookies
// are refused like any unknown client. A page load of a browser starts with
// a new object, which replaces the old one of the same client; the mobile
// app and the desktop keep theirs. A token the service refuses ends the old
// object too.
HttpReply reload_session(const ClientIdentity& who, const HttpRequest& request, const Json& params,
                         const std::string& user_agent) {
    ApiRegistry::Ptr existing = apiInstances.get(who.client_id);
    if (existing && !existing->token_matches(who.token))
        return *refusal_for(who, request, existing, true);
    const bool desktop = who.client_id == apiInstances.desktop_client_id();
    const bool keep = existing && (desktop || !request_cookie(request, "mobile_token").empty());
    if (!existing && failures_exhausted(who.address, request.path))
        return errinfo("Too many requests.");

    ApiRegistry::Ptr api = existing;
    if (!keep) {
        api = std::make_shared<ApiOverHttp>(who.client_id, user_agent);
        api->set_user_token(who.token);
    }
    api->set_client_user_agent(user_agent);
    Json result = api->reloadUserSession(params);
    if (result.is_null())
        result = Json::object();
    if (is_session_reply(result)) {
        if (!keep)
            apiInstances.replace_if(who.client_id, existing, api);
        api->token_confirmation().touch();
        return answer(result);
    }
    if (has_errinfo(result)) {
        if (existing && !desktop && apiInstances.retire(who.client_id, existing))
            TX_LOG_INFO("Client dropped: the account service refused its token", who.client_id);
        if (too_many(who, request))
            return errinfo("Too many requests.");
    }
    return answer(result);
}
}  // namespace

std::optional<HttpReply> refuse_unsigned_client(const ClientIdentity& who, const HttpRequest& request) {
    if (who.client_id.empty() || who.token.empty())
        return anonymous_answer(who, request);
    return refusal_for(who, request, apiInstances.get(who.client_id), true);
}

HttpReply handle_api_call(const HttpRequest& request, const std::string& functionName,
                          const ServerOptions& options) {
    Json params;  // null: no params record
    if (declared_json(request) && !request.body.empty()) {
        params = parse_json_or_discarded(request.body);
        if (params.is_discarded())
            return HttpReply::text(400, "Bad request: the body is not valid JSON.");
    }

    // The sign-in page asks before there is a client or a session.
    if (functionName == "signInProviders")
        return answer(offered_sign_in_providers());
    ClientIdentity who = getClientIdAndToken(request, options);
    const std::string user_agent = request.header("User-Agent");
    if (kSignInSet.count(functionName) > 0) {
        if (too_many(who, request))
            return errinfo("Too many requests.");
        return answer(start_sign_in(who, functionName, params, user_agent));
    }
    if (who.client_id.empty() || who.token.empty())
        return anonymous_answer(who, request);
    if (functionName == "reloadUserSession")
        return reload_session(who, request, params, user_agent);

    ApiRegistry::Ptr api = apiInstances.get(who.client_id);
    if (std::optional<HttpReply> refusal = refusal_for(who, request, api, true))
        return std::move(*refusal);
    switch (ClientKeeper::confirm(who.client_id, api, options.token_recheck_interval)) {
        case TokenConfirmation::Outcome::kConfirmed:
            break;
        case TokenConfirmation::Outcome::kRefused:
            if (too_many(who, request))
                return errinfo("Too many requests.");
            return errinfo(kSessionExpired);
        case TokenConfirmation::Outcome::kUnanswered:
            return errinfo("The account service did not confirm this session. Please try again.");
    }
    api->set_client_user_agent(user_agent);
    api->token_confirmation().touch();
    if (functionName == "signInWithApple")
        return answer(start_sign_in(who, functionName, params, user_agent));

    const Operation* operation = api->find_operation(functionName);
    if (!operation)
        return errinfo("Function [" + functionName + "] not found.");
    Json result = (*operation)(*api, params);
    if (result.is_null())
        result = Json::object();
    if (functionName == "signout" && !has_errinfo(result)) {
        TX_LOG_INFO("Client signout", who.address, who.client_id, result.dump());
        return HttpReply::redirect(request, "/signout");
    }
    return answer(result);
}

}  // namespace tarvex
