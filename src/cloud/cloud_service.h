#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "cloud/cloud_options.h"
#include "cloud/cloud_store.h"
#include "cloud/failure_limiter.h"
#include "cloud/hash_slots.h"
#include "cloud/mailer.h"
#include "server/http_handler.h"

namespace tarvex {

// The account service's answer to one HTTP request: the JSON endpoints under
// "/txapi" that the product calls, the sign-in page and the account pages.
// Accounts, teams, tokens and team data live in the CloudStore.
//
// Built before the server starts; handle() may run on any number of
// connection threads at once (the store serialises what must be atomic).
// Nothing here holds a lock across a network call.
class CloudService : public HttpHandler {
  public:
    using Json = nlohmann::ordered_json;

    CloudService(CloudOptions options, CloudStore& store);
    ~CloudService() override;

    HttpReply handle(const HttpRequest& request) const override;
    const ServerOptions& options() const override { return server_options_; }

    // Creates an account with its personal team (the operator vouches for the
    // address); returns the user id, or throws std::invalid_argument with a
    // text for the person.
    std::string create_user(const std::string& email, const std::string& password) const;

    const Mailer* mailer() const { return mailer_.get(); }

  private:
    struct Caller {
        std::string uid;
        std::string tid;
        std::string token_id;  // the stored token's id (its hash)
        Json team;             // the team's record as read when the caller was checked
    };

    HttpReply api(const HttpRequest& request, const std::string& endpoint) const;
    Json user_api(const Caller& caller, const HttpRequest& request, const std::string& endpoint,
                  const Json& params) const;
    HttpReply page(const HttpRequest& request) const;

    // Sign-in.
    Json signin_getready(const Json& params) const;
    Json signin_finish(const Json& params) const;
    HttpReply email_oauth(const HttpRequest& request) const;
    HttpReply email_signin(const HttpRequest& request, const std::string& state, const std::string& tbh,
                           const std::string& email, const std::string& password) const;
    // With mail: a code to the address; the account is made once it comes back.
    HttpReply email_signup(const std::string& state, const std::string& tbh, const std::string& email,
                           const std::string& password) const;
    HttpReply email_confirm(const HttpRequest& request, const std::string& state, const std::string& tbh,
                            const std::string& code) const;
    // The password checked under a hash slot; nullopt when none is free. An
    // empty `hash` (no such account, or none with a password) is checked
    // against a dummy hash, so that it takes as long and fails.
    std::optional<bool> checked_password(const std::string& hash, const std::string& password) const;
    HttpReply provider_callback(const HttpRequest& request, const std::string& provider) const;
    // Ends a sign-in: a one-time code, and the browser sent back to the
    // backend host that asked for the state.
    HttpReply finish_signin(const HttpRequest& request, const std::string& state, const Json& issued,
                            const std::string& uid) const;
    // `pwhash` empty: an account that signs in only through a provider.
    // `confirmed`: the address is proven (mail, a provider, the operator);
    // only then does the account join the teams that invited it.
    std::string create_account(const std::string& email, const std::string& pwhash, bool confirmed) const;
    // The key of a backend host that may receive sign-in codes: one of the
    // key table, or a web host whose signed callback confirmed its key.
    std::optional<std::string> host_key(const std::string& tbh) const;
    std::string issue_token(const std::string& uid, const std::string& tid) const;
    std::optional<Caller> caller_of(const std::string& token) const;
    void join_invited_teams(const std::string& uid, const std::string& email) const;

    // Session records and team data.
    Json session_record(const Caller& caller) const;
    Json team_rights(const Json& team, const std::string& uid) const;
    Json team_list(const Caller& caller, const std::string& kind, const Json& params, bool remove) const;
    Json project_items(const Caller& caller, const std::string& kind, const Json& params, bool remove) const;
    Json webhost(const Caller& caller, const std::string& endpoint, const std::string& method,
                 const Json& params) const;
    std::optional<Json> current_team(const Caller& caller) const;
    Json team_sites(const std::string& tid) const;
    Json team_sites_of(const Json& team) const;
    Json notification(const HttpRequest& request, const Json& params) const;

    // Account pages.
    HttpReply landing(const HttpRequest& request) const;
    HttpReply home(const HttpRequest& request) const;
    HttpReply home_action(const HttpRequest& request) const;
    HttpReply mob_signout(const HttpRequest& request) const;

    CloudOptions options_;
    ServerOptions server_options_;
    CloudStore& store_;
    std::unique_ptr<Mailer> mailer_;
    mutable HashSlots hash_slots_;
    std::string dummy_hash_;
    // Failed sign-ins of an account from one address (so that failures from
    // elsewhere never lock its owner out), and of all accounts from one address.
    mutable FailureLimiter account_failures_;
    mutable FailureLimiter address_failures_;
    // Confirmation mail per address: a flood of sign-ups mails nobody often.
    mutable FailureLimiter signup_mails_;
};

}  // namespace tarvex
