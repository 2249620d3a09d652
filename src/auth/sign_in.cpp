/*
 * Starts sign-ins against the account service and signs values with a backend host's key.
 * openOAuthWindow() checks the provider, has getSignInState() fetch a one-time state with a signed
 * request, and appends that state to the address from getOAuthUrl(). A desktop client gets the
 * address opened in the system browser, another client gets it back as url. Failures travel as
 * records with errinfo, so callers look at the shape of a reply before they use it.
 */
#include "auth/sign_in.h"

#include <unistd.h>

#include <climits>

#include "auth/auth_settings.h"
#include "consts/consts.h"
#include "tbhs/key_table.h"
#include "tools/cloud_client.h"
#include "tools/hmac.h"
#include "tools/json_text.h"
#include "tools/system_browser.h"
#include "tools/tools.h"

namespace tarvex {
namespace {

using Json = nlohmann::ordered_json;

// A value of another type, such as a number, counts as text; a missing key, null and the empty
// string do not.
bool has_text(const Json& record, const char* key) {
    if (!record.is_object())
        return false;
    auto it = record.find(key);
    return it != record.end() && !it->is_null() &&
           !(it->is_string() && it->get_ref<const std::string&>().empty());
}

}  // namespace

Json signForWebhost(const std::string& serverHome, const std::string& value) {
    // The result is a JSON string on success and an object on failure; sign_in_request() tells
    // them apart with is_string().
    const std::optional<std::string> key = tbhs().key_for(serverHome);
    if (!key)
        return Json{{"errinfo", "Cannot find the tarvex backend host configuration. " + serverHome}};
    return hmac_sha256_hex(*key, value);
}

Json sign_in_request(const std::string& clientId, const std::string& userAgent, const std::string& serverHome,
                     const std::string& nonce) {
    Json record = {{"cid", clientId}, {"ua", userAgent}, {"tbh", serverHome}, {"nonce", nonce}};
    // The signature covers the four fields before sig is added. Sorting makes the signed text
    // independent of the order of insertion, so the service can rebuild it from the fields it
    // receives.
    Json sig = signForWebhost(serverHome, to_sorted_compact_json(record));
    if (!sig.is_string())
        return sig;
    record["sig"] = std::move(sig);
    return record;
}

Json getSignInState(const std::string& clientId, const std::string& userAgent,
                    const std::string& serverHome) {
    Json record = sign_in_request(clientId, userAgent, serverHome, getRandomString(8));
    // Without sig the record is the signing failure, and it is returned before any network call.
    if (!record.contains("sig"))
        return record;
    Json reply = callServerApiPost("/signin/getready", record);
    if (reply.is_object()) {
        auto state = reply.find("state");
        if (state != reply.end() && state->is_string() && !state->get_ref<const std::string&>().empty())
            return Json{{"state", *state}};
        if (reply.contains("errinfo"))
            return reply;
    }
    return Json{{"errinfo", "Cannot generate state code."}};
}

bool sign_in_agent_configured(const std::string& agent) {
    if (agent == "github")
        return !github_client_id().empty();
    if (agent == "google")
        return !google_client_id().empty();
    return agent == "email" || agent == "apple";
}

Json offered_sign_in_providers() {
    Json providers = Json::array();
    for (auto [agent, name] :
         {std::pair{"email", "Email"}, std::pair{"github", "Github"}, std::pair{"google", "Google"}})
        if (sign_in_agent_configured(agent))
            providers.push_back(name);
    return Json{{"providers", providers}};
}

std::string getOAuthUrl(const std::string& agent) {
    if (agent == "email")
        return TARVEX_HOST + "/email-oauth?state=";
    if (agent == "apple")
        return TARVEX_HOST + "/signin-apple?state=";
    if (agent == "github")
        return "https://github.com/login/oauth/authorize?" +
               form_encode(Json{{"scope", "user:email"}, {"client_id", github_client_id()}}) + "&state=";
    if (agent == "google")
        return "https://accounts.google.com/o/oauth2/v2/auth?" +
               form_encode(Json{{"scope", "https://www.googleapis.com/auth/userinfo.email"},
                                {"response_type", "code"},
                                {"client_id", google_client_id()},
                                {"redirect_uri", normal_mode_host() + API_ROOT + "/callback/google"}}) +
               "&state=";
    return {};
}

Json openOAuthWindow(const std::string& agent, const std::string& clientId, const std::string& userAgent,
                     const std::string& serverHome) {
    Json result = {{"clientId", clientId}};
    // An unknown agent is unconfigured too, but has no address; it passes this test and gets the
    // unknown-provider text below.
    if (!sign_in_agent_configured(agent) && !getOAuthUrl(agent).empty()) {
        result["errinfo"] = "Sign-in with " + std::string(agent == "github" ? "GitHub" : "Google") +
                            " is not set up on this server.";
        return result;
    }
    const std::string address = getOAuthUrl(agent);
    if (address.empty()) {
        result["errinfo"] = "Unknown sign-in provider: " + agent;
        return result;
    }
    const bool desktop = is_desktop_user_agent(userAgent);
    // The desktop's user agent gets the local host name appended before signing, so the signed ua
    // and the sent one agree.
    const Json state =
        getSignInState(clientId, desktop ? userAgent + " " + local_host_name() : userAgent, serverHome);
    if (!has_text(state, "state")) {
        result["errinfo"] = state.value("errinfo", Json("Cannot generate state code."));
        return result;
    }
    // "state=" ends the address: the value is form-encoded like the rest.
    const std::string encoded = form_encode(Json{{"state", state["state"]}});
    // Takes only the encoded value: "state=a%2Bb" gives a%2Bb, because address ends in "state="
    // already.
    const std::string url = address + encoded.substr(encoded.find('=') + 1);
    if (desktop)
        open_in_system_browser(url);
    else
        result["url"] = url;
    return result;
}

Json openAccountDashboard(const std::string& otp, const std::string& userAgent) {
    const std::string landing = TARVEX_HOST + API_ROOT + "/user/landing?s=" + otp;
    if (is_desktop_user_agent(userAgent)) {
        open_in_system_browser(landing);
        return Json::object();
    }
    return Json{{"url", landing}};
}

std::string local_host_name() {
    // The zeroed buffer is one byte longer than the size passed, so the name stays terminated even
    // when it is cut.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

}  // namespace tarvex
