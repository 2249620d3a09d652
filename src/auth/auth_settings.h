#pragma once

#include <string>

namespace tarvex {

// Settings of the sign-in and download addresses: each is a build setting
// (CMake cache variable) that an environment entry of the same name
// overrides at run time. Read on each call; any thread.

// TARVEX_GITHUB_CLIENT_ID and TARVEX_GOOGLE_CLIENT_ID: the OAuth client ids.
std::string github_client_id();
std::string google_client_id();
// The cloud service's normal-mode base URL (TARVEX_HOST of the build or the
// environment, without a trailing "/"), whatever the debug mode.
std::string normal_mode_host();
// TARVEX_RELEASE_BASE: where release archives are downloaded from; by default
// the normal-mode base URL.
std::string release_download_base();

}  // namespace tarvex
