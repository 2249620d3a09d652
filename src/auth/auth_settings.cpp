/*
 * Resolves each setting on every call, from the environment first and the built-in value second.
 */
#include "auth/auth_settings.h"

#include <cstdlib>

namespace tarvex {
namespace {

std::string setting(const char* name, const char* built_in) {
    const char* value = std::getenv(name);
    std::string text = (value && *value) ? value : built_in;
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    return text;
}

}  // namespace

std::string github_client_id() {
    return setting("TARVEX_GITHUB_CLIENT_ID", TARVEX_BUILD_GITHUB_CLIENT_ID);
}

std::string google_client_id() {
    return setting("TARVEX_GOOGLE_CLIENT_ID", TARVEX_BUILD_GOOGLE_CLIENT_ID);
}

std::string normal_mode_host() {
    return setting("TARVEX_HOST", TARVEX_BUILD_HOST);
}

std::string release_download_base() {
    const std::string base = setting("TARVEX_RELEASE_BASE", TARVEX_BUILD_RELEASE_BASE);
    return base.empty() ? normal_mode_host() : base;
}

}  // namespace tarvex
