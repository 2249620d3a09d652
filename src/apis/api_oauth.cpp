/*
 * Starts sign-ins, records their outcome and holds the user's token and session. The signInWith
 * methods share start_sign_in, which checks the backend host and opens the provider's window. The
 * outcome is stored by sign_in_succeeded or sign_in_failed and read through take_sign_in_result.
 * Token, session and message share the base's mutex, which is released before cloud calls and
 * token confirmation.
 */
#include "apis/api_oauth.h"

#include <openssl/crypto.h>

#include <stdexcept>

#include "auth/sign_in.h"
#include "consts/consts.h"
#include "tools/tools.h"

namespace tarvex {

const OperationTable& ApiOauth::class_operations() {
    static const OperationTable table = extend_operations(
        ApiBase::class_operations(),
        {
            {"signInWithEmail",
             bind_operation<ApiOauth, &ApiOauth::signInWithEmail>(OperationScope::kSession)},
            {"signInWithGithub",
             bind_operation<ApiOauth, &ApiOauth::signInWithGithub>(OperationScope::kSession)},
            {"signInWithGoogle",
             bind_operation<ApiOauth, &ApiOauth::signInWithGoogle>(OperationScope::kSession)},
            {"signInWithApple",
             bind_operation<ApiOauth, &ApiOauth::signInWithApple>(OperationScope::kSession)},
            {"signInProviders",
             bind_operation<ApiOauth, &ApiOauth::signInProviders>(OperationScope::kSession)},
            {"signout", bind_operation<ApiOauth, &ApiOauth::signout>(OperationScope::kSession)},
        });
    return table;
}

Json ApiOauth::start_sign_in(const char* agent, const Json& params) {
    // Copied in one locked block so the three values belong together. The lock must end here,
    // since set_backend_host below takes the same non-recursive mutex.
    std::string client_id, user_agent, backend_host;
    {
        std::lock_guard lock(mutex_);
        client_id = clientId_;
        user_agent = clientUserAgent_;
        backend_host = backendHost_;
    }
    if (params.is_object()) {
        auto tbh = params.find("tbh");
        // A `tbh` that is not text becomes an empty host and goes to the origin check, instead of
        // silently falling back to the stored host.
        if (tbh != params.end())
            backend_host = tbh->is_string() ? tbh->get<std::string>() : std::string();
    }
    // The callback's page sends the browser to the backend host: anything but
    // a plain web origin there could run in that page.
    if (!is_plain_origin(backend_host))
        return Json{{"clientId", client_id}, {"errinfo", "Invalid backend host: " + backend_host}};
    Json result = openOAuthWindow(agent, client_id, user_agent, backend_host);
    // The host is remembered only once the window call reports no failure, so a refused attempt
    // leaves the earlier one in place.
    if (!has_errinfo(result))
        set_backend_host(std::move(backend_host));
    return result;
}

Json ApiOauth::signInWithEmail(const Json& params) {
    return start_sign_in("email", params);
}

Json ApiOauth::signInWithGithub(const Json& params) {
    return start_sign_in("github", params);
}

Json ApiOauth::signInWithGoogle(const Json& params) {
    return start_sign_in("google", params);
}

Json ApiOauth::signInWithApple(const Json& params) {
    return start_sign_in("apple", params);
}

Json ApiOauth::signInProviders(const Json&) {
    return offered_sign_in_providers();
}

Json ApiOauth::signout(const Json&) {
    // A mobile client only receives the address to open; the token and session held here are not
    // cleared on this path.
    if (isMobileVersion())
        return Json{{"url", TARVEX_HOST + "/mob/signout"}};
    Json reply = callServerApiPost("/signout", Json::object(), cloud_caller());
    // Thrown before forget_session, so the session survives a missing answer; through callApi it
    // becomes "Failed: (signout) No answer from the account service".
    if (reply.is_null())
        throw std::runtime_error("No answer from the account service");
    if (!has_errinfo(reply))
        forget_session();
    return reply;
}

void ApiOauth::sign_in_succeeded(std::string token) {
    {
        std::lock_guard lock(mutex_);
        // Compared before the move below replaces the old token. Signing in again with the same
        // token keeps the loaded session; a different token must not inherit it.
        if (token != userToken_)
            userSession_ = Json::object();
        userToken_ = std::move(token);
        signInMessage_.clear();
    }
    token_confirmation_.confirm_now();
}

void ApiOauth::sign_in_failed(std::string message) {
    std::lock_guard lock(mutex_);
    signInMessage_ = std::move(message);
}

Json ApiOauth::take_sign_in_result() {
    std::lock_guard lock(mutex_);
    // The message is handed out once: a second call gives an empty `errinfo`, which has_errinfo
    // reads as no failure. The token stays and is returned each time.
    Json result = {{"token", userToken_}, {"clientId", clientId_}, {"errinfo", signInMessage_}};
    signInMessage_.clear();
    return result;
}

void ApiOauth::forget_session() {
    std::lock_guard lock(mutex_);
    userToken_.clear();
    userSession_ = Json::object();
}

std::string ApiOauth::userToken() const {
    std::lock_guard lock(mutex_);
    return userToken_;
}

// Unlike sign_in_succeeded, this leaves the session record and the sign-in message untouched, even
// when the token changes.
void ApiOauth::set_user_token(std::string token) {
    {
        std::lock_guard lock(mutex_);
        userToken_ = std::move(token);
    }
    token_confirmation_.confirm_now();
}

bool ApiOauth::token_matches(const std::string& token) const {
    std::lock_guard lock(mutex_);
    // Without the first test an empty token would match a signed-out object. Equal sizes are
    // required because the comparison below reads token.size() bytes from both strings.
    if (userToken_.empty() || token.size() != userToken_.size())
        return false;
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how
    // much of a guess was right.
    return CRYPTO_memcmp(token.data(), userToken_.data(), token.size()) == 0;
}

Json ApiOauth::userSession() const {
    std::lock_guard lock(mutex_);
    return userSession_;
}

CloudCaller ApiOauth::cloud_caller() const {
    // One lock covers both copies, so the caller record never mixes values from before and after a
    // change made under a single lock.
    std::lock_guard lock(mutex_);
    return CloudCaller{userToken_, clientUserAgent_};
}

}  // namespace tarvex
