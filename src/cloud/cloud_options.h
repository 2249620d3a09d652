#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/target_addresses.h"

namespace tarvex {

// One identity provider's OAuth settings; the provider is off while the
// client id or secret is empty. The URLs are settings so that a test (or an
// enterprise installation) can point them elsewhere.
struct OAuthProviderSettings {
    std::string client_id;
    std::string client_secret;
    std::string token_url;  // trades the authorization code for an access token
    std::string user_url;   // gives the person's e-mail address for the access token

    bool configured() const { return !client_id.empty() && !client_secret.empty(); }
};

// Settings of the account service, fixed before it starts.
struct CloudOptions {
    std::string public_url;     // how browsers reach the service; empty: not announced
    bool allow_signup = false;  // the sign-in page may create accounts
    std::string smtp_url;       // empty: no mail is sent
    std::string mail_from = "tarvex-cloud@localhost";
    std::int64_t token_idle_seconds = 30 * 24 * 3600;  // a token unused this long expires
    std::int64_t state_seconds = 600;                  // sign-in states, codes and one-time passes
    std::int64_t signature_skew_seconds = 300;         // signed web host requests: allowed clock skew
    std::size_t max_body_bytes = 1024 * 1024;
    // Where the service may connect when it calls an address a user gave
    // (a web host's verification).
    TargetAddresses user_targets;
    std::size_t connections_per_address = 64;
    // Peer addresses of reverse proxies whose X-Forwarded-For is believed.
    std::vector<std::string> trusted_proxies;
    // Password hashes (argon2id, 64 MiB each) computed at once, and those
    // that may wait for a turn; beyond, a sign-in is told to try again.
    std::size_t password_hashes_at_once = 4;
    std::size_t password_hashes_waiting = 16;
    // Backend host origin -> key, for origins that are no web host of a team
    // (the desktop's own "http://127.0.0.1:19790").
    std::map<std::string, std::string> host_keys;
    OAuthProviderSettings github{"", "", "https://github.com/login/oauth/access_token",
                                 "https://api.github.com/user/emails"};
    OAuthProviderSettings google{"", "", "https://oauth2.googleapis.com/token",
                                 "https://openidconnect.googleapis.com/v1/userinfo"};
};

}  // namespace tarvex
