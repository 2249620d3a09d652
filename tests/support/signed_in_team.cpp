/*
 * Builds an account step by step against the running service: sign up, store a server, load the
 * session to learn the team id, then write the credentials file that ties the sshd's login to that
 * server. Each step needs the one before: the calls carry the token from the sign-up, and the file
 * is keyed by the team id. The service and sshd objects are held by reference and must outlive
 * this one.
 */
#include "support/signed_in_team.h"

#include <mutex>
#include <stdexcept>

#include "apis/credentials.h"
#include "consts/consts.h"
#include "support/http_call.h"
#include "tools/cloud_client.h"
#include "tools/json_text.h"

namespace tarvex::test {

using Json = nlohmann::ordered_json;

SignedInTeam::SignedInTeam(const CloudProcess& service, const SshdFixture& sshd, const std::string& origin,
                           const std::string& origin_key, const std::string& email)
    : cloud_(service), sshd_(sshd), saved_host_(TARVEX_HOST) {
    TARVEX_HOST = cloud_.url();
    // A constructor that throws runs no destructor, so TARVEX_HOST is put back in the catch block
    // as well.
    try {
        token_ = cloud_.sign_up(origin, origin_key, email, "a long enough password");
        // The service has to answer with the same list it was sent. Json keeps its keys in order
        // and compares them that way, so a reordered reply counts as a refusal too.
        const Json servers = {{"servers", Json::array({server_record("s1")})}};
        if (cloud("POST", "/user/servers", servers) != servers)
            throw std::runtime_error("the service did not take the server s1");
        ApiTarvex api;
        tid_ = sign_in(api);
        if (tid_.empty())
            throw std::runtime_error("the new account has no team");
        // The mutex is held for the write. The mapping leads from the team id through "s1" to
        // "login", which has to equal the alias in login().
        std::lock_guard lock(credentials_file_mutex());
        write_local_credentials_locked(Json{{"credentialListing", Json::array({login()})},
                                            {"credentialMapping", {{tid_, {{"s1", "login"}}}}}});
    } catch (...) {
        TARVEX_HOST = saved_host_;
        throw;
    }
}

SignedInTeam::~SignedInTeam() {
    TARVEX_HOST = saved_host_;
}

Json SignedInTeam::server_record(const std::string& key) const {
    return Json{{"key", key}, {"name", key}, {"address", sshd_.host()}, {"port", sshd_.port()}};
}

Json SignedInTeam::login() const {
    return Json{
        {"alias", "login"}, {"username", sshd_.user()}, {"password", sshd_.password()}, {"type", "password"}};
}

// The path "/user/servers" is called as "/txapi/user/servers" below the service's address. The
// HTTP status is not looked at, so a refusal shows only in the returned JSON.
Json SignedInTeam::cloud(const std::string& method, const std::string& path, const Json& body) const {
    const bool post = method == "POST";
    const HttpResult r = http_call(
        method, cloud_.url() + "/txapi" + path + (post ? "" : "?" + form_encode(body)),
        post ? body.dump() : "", {"Content-Type: application/json", "Authorization: Bearer " + token_});
    return parse_json_or_discarded(r.body);
}

std::string SignedInTeam::sign_in(ApiTarvex& api) const {
    api.set_user_token(token_);
    // A session without "team0" gives an empty id, which the constructor turns into an exception.
    return api.callApi("reloadUserSession", Json::object()).value("team0", "");
}

}  // namespace tarvex::test
