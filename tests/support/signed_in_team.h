#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "apis/api_tarvex.h"
#include "support/cloud_process.h"
#include "support/sshd_fixture.h"

namespace tarvex::test {

// A fresh account of a running tarvex-cloud whose team has the server "s1"
// (the sshd's address), with the sshd's login mapped to s1 in this machine's
// credentials file: the starting point of tests that drive API objects
// against the service. TARVEX_HOST names the service for the object's life
// and is put back after. Make and destroy it on the test's main thread, after
// a TempHome (the credentials file lives in HOME); throws
// std::runtime_error when the service refuses a step.
class SignedInTeam {
  public:
    SignedInTeam(const CloudProcess& service, const SshdFixture& sshd, const std::string& origin,
                 const std::string& origin_key, const std::string& email);
    ~SignedInTeam();

    SignedInTeam(const SignedInTeam&) = delete;
    SignedInTeam& operator=(const SignedInTeam&) = delete;

    // A server record of the sshd under `key`.
    nlohmann::ordered_json server_record(const std::string& key) const;
    // The credential of the sshd's login, alias "login".
    nlohmann::ordered_json login() const;
    // A call of the service as this account: a POST sends `body` as JSON,
    // other methods as the query. The reply's JSON (discarded when not JSON).
    nlohmann::ordered_json cloud(const std::string& method, const std::string& path,
                                 const nlohmann::ordered_json& body) const;
    // Loads the account's session into `api`; the team id.
    std::string sign_in(ApiTarvex& api) const;

    const std::string& token() const { return token_; }
    const std::string& team_id() const { return tid_; }

  private:
    const CloudProcess& cloud_;
    const SshdFixture& sshd_;
    std::string saved_host_;
    std::string token_;
    std::string tid_;
};

}  // namespace tarvex::test
