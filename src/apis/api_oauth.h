#pragma once

#include "apis/api_base.h"
#include "tools/cloud_client.h"

namespace tarvex {

// Adds the cloud session: the token and the session record. Threads as for
// ApiBase: fields under the object's lock.
class ApiOauth : public ApiBase {
  public:
    using ApiBase::ApiBase;

    const char* class_name() const override { return "ApiOauth"; }

    std::string userToken() const;
    void set_user_token(std::string token);
    // True when `token` is non-empty and equals the object's token (compared
    // in constant time; an empty userToken never matches).
    bool token_matches(const std::string& token) const;
    // A copy of the session record.
    Json userSession() const;

    // What a cloud call on behalf of this client sends.
    CloudCaller cloud_caller() const;

  protected:
    std::string userToken_;
    Json userSession_ = Json::object();
};

}  // namespace tarvex
