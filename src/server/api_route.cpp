#include "server/api_route.h"

#include <optional>
#include <set>

#include "apis/api_registry.h"
#include "auth/sign_in.h"
#include "consts/consts.h"
#include "server/client_identity.h"
#include "server/request_rate_store.h"
#include "tools/json_text.h"
#include "tools/log.h"
#include "tools/tools.h"

namespace tarvex {
namespace {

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
        return errinfo("Session expired. Please reload or re-open the app.");
    }
    if (check_token && !api->token_matches(who.token)) {
        if (too_many(who, request))
            return errinfo("Too many requests.");
        return errinfo("Unauthorized.");
    }
    return std::nullopt;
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
    const bool sign_in = kSignInSet.count(functionName) > 0;

    ApiRegistry::Ptr api;
    bool provisional = false;
    if (sign_in) {
        if (too_many(who, request))
            return errinfo("Too many requests.");
        if (who.client_id.empty())
            who.client_id = md5_hex(user_agent + "@" + who.address + getRandomString(64));
        api = apiInstances
                  .get_or_add(who.client_id,
                              [&] { return std::make_shared<ApiOverHttp>(who.client_id, user_agent); })
                  .first;
    } else {
        if (who.client_id.empty() || who.token.empty())
            return anonymous_answer(who, request);
        if (functionName == "reloadUserSession") {
            auto fresh = std::make_shared<ApiOverHttp>(who.client_id, user_agent);
            fresh->set_user_token(who.token);
            auto [existing, created] = apiInstances.get_or_add(who.client_id, [&] { return fresh; });
            api = existing;
            provisional = created;
            // A page load starts with an object of its own. The page that it
            // replaces (a reload) ends with the old object, here, rather than
            // when its stream is seen to close, which may be after this page
            // has begun and would take this page's object with it. The mobile
            // app and the desktop keep theirs.
            if (!created && who.client_id != apiInstances.desktop_client_id() &&
                request_cookie(request, "mobile_token").empty() && existing->token_matches(who.token)) {
                apiInstances.put(who.client_id, fresh);
                api = fresh;
                provisional = true;
            }
        } else {
            api = apiInstances.get(who.client_id);
        }
    }

    if (std::optional<HttpReply> refusal = refusal_for(who, request, api, !sign_in))
        return std::move(*refusal);
    api->set_client_user_agent(user_agent);

    const Operation* operation = api->find_operation(functionName);
    if (!operation) {
        if (provisional)
            apiInstances.remove_if_same(who.client_id, api);
        return errinfo("Function [" + functionName + "] not found.");
    }
    Json result;
    try {
        result = (*operation)(*api, params);
    } catch (...) {
        if (provisional)
            apiInstances.remove_if_same(who.client_id, api);
        throw;
    }
    if (result.is_null())
        result = Json::object();
    if (provisional && !is_session_reply(result))
        apiInstances.remove_if_same(who.client_id, api);

    if (functionName == "signout" && !has_errinfo(result)) {
        TX_LOG_INFO("Client signout", who.address, who.client_id, result.dump());
        return HttpReply::redirect(request, "/signout");
    }
    return answer(result);
}

}  // namespace tarvex
