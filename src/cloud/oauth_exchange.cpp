/*
 * Runs the two-step exchange for each provider: a form post turns the code into an access token,
 * and a request bearing that token reads the account's address. Both paths share the token check
 * and accept only an address marked verified. They differ in the answer they read, a list of
 * addresses from GitHub and a single record from Google.
 */
#include "cloud/oauth_exchange.h"

#include <stdexcept>

#include "tools/cloud_client.h"

namespace tarvex {
namespace {

using Json = nlohmann::ordered_json;

// The access token of a token endpoint's answer; providers answer a refused
// code with an `error` record (GitHub even with status 200).
std::string access_token(const Json& answer, const std::string& provider) {
    // The token's presence decides, so a missing, non-string or empty one is treated as a refusal.
    if (answer.is_object() && answer.contains("access_token") && answer["access_token"].is_string() &&
        !answer["access_token"].get<std::string>().empty())
        return answer["access_token"];
    throw std::runtime_error(provider + " did not accept this sign-in. Please try again.");
}

}  // namespace

std::string github_verified_email(const OAuthProviderSettings& github, const std::string& code) {
    // GitHub's token endpoint answers form-encoded text unless JSON is asked for.
    const Json answer = send_form_post_request(
        github.token_url,
        Json{{"client_id", github.client_id}, {"client_secret", github.client_secret}, {"code", code}},
        {{"Accept", "application/json"}});
    const std::string token = access_token(answer, "GitHub");
    const Json emails =
        send_get_request(github.user_url, Json::object(),
                         {{"Accept", "application/vnd.github+json"}, {"Authorization", "Bearer " + token}});
    // The primary address when it is verified, else the first verified one.
    std::string chosen;
    if (emails.is_array())
        for (const Json& entry : emails) {
            // Comparing as Json means a "verified" of null or the string "true" simply fails to
            // match instead of throwing a conversion error. The object test comes first because
            // value() throws on anything else.
            if (!entry.is_object() || entry.value("verified", Json(false)) != Json(true) ||
                !entry.contains("email") || !entry["email"].is_string())
                continue;
            // Wins even over an address chosen earlier: with a verified, then b verified and
            // primary, b is returned. If b is unverified, a is.
            if (entry.value("primary", Json(false)) == Json(true))
                return entry["email"];
            if (chosen.empty())
                chosen = entry["email"];
        }
    // Also reached when the answer was not a list.
    if (chosen.empty())
        throw std::runtime_error("Your GitHub account has no verified e-mail address.");
    return chosen;
}

std::string google_verified_email(const OAuthProviderSettings& google, const std::string& code,
                                  const std::string& redirect_uri) {
    // OAuth requires the redirect_uri here to be the same as the one sent when the code was
    // requested, or the provider refuses the code.
    const Json answer = send_form_post_request(google.token_url, Json{{"code", code},
                                                                      {"client_id", google.client_id},
                                                                      {"client_secret", google.client_secret},
                                                                      {"redirect_uri", redirect_uri},
                                                                      {"grant_type", "authorization_code"}});
    const std::string token = access_token(answer, "Google");
    const Json user =
        send_get_request(google.user_url, Json::object(), {{"Authorization", "Bearer " + token}});
    if (!user.is_object() || user.value("email_verified", Json(false)) != Json(true) ||
        !user.contains("email") || !user["email"].is_string())
        throw std::runtime_error("Your Google account has no verified e-mail address.");
    return user["email"];
}

}  // namespace tarvex
