#include "apis/api_oauth.h"

#include <openssl/crypto.h>

namespace tarvex {

std::string ApiOauth::userToken() const {
    std::lock_guard lock(mutex_);
    return userToken_;
}

void ApiOauth::set_user_token(std::string token) {
    std::lock_guard lock(mutex_);
    userToken_ = std::move(token);
}

bool ApiOauth::token_matches(const std::string& token) const {
    std::lock_guard lock(mutex_);
    if (userToken_.empty() || token.size() != userToken_.size())
        return false;
    return CRYPTO_memcmp(token.data(), userToken_.data(), token.size()) == 0;
}

Json ApiOauth::userSession() const {
    std::lock_guard lock(mutex_);
    return userSession_;
}

CloudCaller ApiOauth::cloud_caller() const {
    std::lock_guard lock(mutex_);
    return CloudCaller{userToken_, clientUserAgent_};
}

}  // namespace tarvex
