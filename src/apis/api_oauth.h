#pragma once

#include "apis/api_base.h"
#include "apis/token_confirmation.h"
#include "tools/cloud_client.h"

namespace tarvex {

// Adds the cloud session: the token and the session record, and the sign-in
// operations. Threads as for ApiBase: fields under the object's lock; the
// callback route's outcome and the desktop poll's read-and-empty are each one
// step under it, so a failure text is delivered once.
class ApiOauth : public ApiBase {
  public:
    using ApiBase::ApiBase;

    const char* class_name() const override { return "ApiOauth"; }
    const OperationTable& operations() const override { return class_operations(); }
    static const OperationTable& class_operations();

    // Operations.
    Json signInWithEmail(const Json& params);
    Json signInWithGithub(const Json& params);
    Json signInWithGoogle(const Json& params);
    Json signInWithApple(const Json& params);
    // offered_sign_in_providers() (sign_in.h).
    Json signInProviders(const Json& params);
    Json signout(const Json& params);

    // The callback route's outcome: a token (signed in, message emptied; a
    // session loaded under another token is dropped, so the new token never
    // inherits it) or a failure text (token unchanged).
    void sign_in_succeeded(std::string token);
    void sign_in_failed(std::string message);
    // {token, clientId, errinfo} with the message emptied in the same step.
    Json take_sign_in_result();
    // Empties token and session (one step).
    void forget_session();

    std::string userToken() const;
    void set_user_token(std::string token);
    // True when `token` is non-empty and equals the object's token (compared
    // in constant time; an empty userToken never matches).
    bool token_matches(const std::string& token) const;
    // A copy of the session record.
    Json userSession() const;

    // What a cloud call on behalf of this client sends.
    CloudCaller cloud_caller() const;

    // When the service last accepted the token (set with it, and at every
    // session reply) and when the client last used the object.
    TokenConfirmation& token_confirmation() { return token_confirmation_; }

  protected:
    Json start_sign_in(const char* agent, const Json& params);

    std::string userToken_;
    Json userSession_ = Json::object();
    TokenConfirmation token_confirmation_;
};

}  // namespace tarvex
