#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tarvex {

// Sign-in helpers and web-host signing. Each call stands alone (the key table
// and the cloud client guard themselves), so any thread may call them; the
// cloud calls block for up to their time-out.

// The lower-case hexadecimal HMAC-SHA256 of `value` under the key of origin
// `serverHome` (WEBHOST_CONFIG applied first), as a JSON text; or, when the
// key table has no key for it, {errinfo: "Cannot find the tarvex backend
// host configuration. <origin>"}.
nlohmann::ordered_json signForWebhost(const std::string& serverHome, const std::string& value);

// The sign-in request record {cid, ua, tbh, nonce, sig}: `sig` signs the
// sorted, blank-free JSON text of the other four under the key of `tbh`.
// The signing failure record when there is no key.
nlohmann::ordered_json sign_in_request(const std::string& clientId, const std::string& userAgent,
                                       const std::string& serverHome, const std::string& nonce);

// Asks the cloud service for a one-time sign-in state: {state} or a failure
// record.
nlohmann::ordered_json getSignInState(const std::string& clientId, const std::string& userAgent,
                                      const std::string& serverHome);

// Whether this program can start a sign-in with `agent` ("email", "github",
// "google", "apple"): GitHub and Google need the OAuth app's client id.
bool sign_in_agent_configured(const std::string& agent);
// {"providers": [...]}: the sign-in page's ways in that this program can
// start ("Email", "Github", "Google"), so that the page offers no other.
nlohmann::ordered_json offered_sign_in_providers();

// The provider address of `agent` ("email", "github", "google", "apple") up
// to the value of its `state` query key; empty for an unknown agent.
std::string getOAuthUrl(const std::string& agent);

// Starts a sign-in: {clientId} after opening the provider address in the
// system browser (desktop user agents), {clientId, url} for other clients, or
// {clientId, errinfo}.
nlohmann::ordered_json openOAuthWindow(const std::string& agent, const std::string& clientId,
                                       const std::string& userAgent, const std::string& serverHome);

// The account landing address for `otp`: opened in the system browser for the
// desktop (answers {}), else answered as {url}.
nlohmann::ordered_json openAccountDashboard(const std::string& otp, const std::string& userAgent);

// The local machine's host name ("" when unknown).
std::string local_host_name();

}  // namespace tarvex
