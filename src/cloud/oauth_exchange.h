#pragma once

#include <string>

#include "cloud/cloud_options.h"

namespace tarvex {

// The server side of an OAuth sign-in: trades the authorization code the
// browser brought back for an access token at the provider, and the token
// for the person's e-mail address. Only an address the provider says it has
// verified is returned. Blocks for the two requests (10 s time-out each);
// call it holding no lock. Any thread. Throws std::runtime_error with a text
// for the person.
std::string github_verified_email(const OAuthProviderSettings& github, const std::string& code);
std::string google_verified_email(const OAuthProviderSettings& google, const std::string& code,
                                  const std::string& redirect_uri);

}  // namespace tarvex
