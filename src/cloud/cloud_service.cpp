/*
 * Answers the account service's requests: the JSON API under /txapi and the HTML account pages.
 * handle() sends a request to api() or page(); api() lets sign-in and notification calls prove
 * themselves and asks caller_of() for a session on the rest. A sign-in runs in steps that share
 * records in the store: signin_getready() issues a state, a page or provider callback proves the
 * person, finish_signin() turns the state into a code, and signin_finish() trades the code for a
 * token. Changes to stored teams, users, sites and lists go through store_.update(), which starts
 * from the stored value.
 */
#include "cloud/cloud_service.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iomanip>
#include <map>
#include <sstream>
#include <stdexcept>

#include "cloud/cloud_crypto.h"
#include "cloud/cloud_pages.h"
#include "cloud/oauth_exchange.h"
#include "server/client_identity.h"
#include "tools/cloud_client.h"
#include "tools/html_text.h"
#include "tools/json_text.h"
#include "tools/log.h"
#include "tools/tools.h"

namespace tarvex {
namespace {

using Json = CloudService::Json;

// These names are the keys of a member's rights, the table headings and the check box names of the
// account page. A name added here reads as false for members stored before it, as team_rights()
// takes a missing right for not granted.
const char* const kRights[] = {"writable", "terminal", "sftp", "docker"};
const char* const kSessionCookie = "txc_session";
constexpr std::size_t kMinPasswordLength = 8;
constexpr std::size_t kMaxNoticesShown = 20;
constexpr std::size_t kMaxTeamName = 100;

// Team data lists and the field that names an item; the whole-list kinds
// are always sent complete by the callers.
std::optional<std::string> item_key_field(const std::string& kind) {
    // A kind with a key field is merged and deleted by item in team_list(); nullopt means that a
    // post replaces the whole list and that DELETE is refused.
    if (kind == "servers")
        return "key";
    if (kind == "tasks" || kind == "pipelines")
        return "name";
    return std::nullopt;
}
bool is_team_list(const std::string& kind) {
    return item_key_field(kind) || kind == "folders" || kind == "excludes";
}

// A team member's record; the owner holds every right, a new member none.
Json new_member(const std::string& email, bool owner) {
    Json rights = Json::object();
    for (const char* right : kRights)
        rights[right] = owner;
    return Json{{"email", email}, {"rights", rights}};
}

Json errinfo(const std::string& text) {
    return Json{{"errinfo", text}};
}

HttpReply json_reply(int status, const Json& body) {
    // Stored texts may hold bytes that are not valid UTF-8; with the replace handler dump()
    // substitutes them, where the default would throw and turn the answer into an internal error.
    HttpReply reply = HttpReply::json(body.dump(-1, ' ', false, Json::error_handler_t::replace));
    reply.status = status;
    reply.set_header("Cache-Control", "no-store");
    return reply;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string text_of(const Json& params, const char* key) {
    // A missing key and a value of another type both read as the empty text, so callers need one
    // test for either.
    auto found = params.find(key);
    return found != params.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string bearer_token(const HttpRequest& request) {
    const std::string auth = request.header("Authorization");
    return auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : std::string();
}

std::string cookie_of(const HttpRequest& request, const std::string& name) {
    const std::string cookies = request.header("Cookie");
    // Walks the header pair by pair. For "a=1; txc_session=x" the first piece is "a=1", the second
    // " txc_session=x"; its leading blank is erased and x is returned. The comparison includes the
    // "=", so a cookie whose name merely starts the same does not match.
    std::size_t at = 0;
    while (at < cookies.size()) {
        std::size_t end = cookies.find(';', at);
        if (end == std::string::npos)
            end = cookies.size();
        std::string pair = cookies.substr(at, end - at);
        pair.erase(0, pair.find_first_not_of(' '));
        if (pair.rfind(name + "=", 0) == 0)
            return pair.substr(name.size() + 1);
        at = end + 1;
    }
    return {};
}

Json data_list(CloudStore& store, const std::string& tid, const std::string& kind) {
    // List records are named by team id, a slash and the kind; session_record() relies on this to
    // read a team's lists by prefix.
    std::optional<Json> list = store.get("data", tid + "/" + kind);
    return list && list->is_array() ? *list : Json::array();
}

// Adds a value to, or drops it from, a list in a stored record (a team's
// sites, a user's teams); an absent record stays absent.
void set_listed(CloudStore& store, const std::string& kind, const std::string& id, const char* list,
                const std::string& value, bool listed) {
    store.update(kind, id, [&](std::optional<Json> record) -> std::optional<Json> {
        if (!record)
            return record;
        // operator[] makes a missing list null, and push_back turns null into an array, so a
        // record without the list needs no case of its own. A value present already is not added
        // twice.
        Json& items = (*record)[list];
        auto found = std::find(items.begin(), items.end(), Json(value));
        if (listed && found == items.end())
            items.push_back(value);
        else if (!listed && found != items.end())
            items.erase(found);
        return record;
    });
}

// Adds a web host to, or drops it from, the list of the sites a team sees.
void list_site(CloudStore& store, const std::string& tid, const std::string& tbh, bool listed) {
    set_listed(store, "team", tid, "sites", tbh, listed);
}

// The teams a web host was applied to (besides its own).
Json applied_teams(const Json& site) {
    const Json teams = site["record"].value("teams", Json::array());
    return teams.is_array() ? teams : Json::array();
}

bool is_origin(const std::string& tbh) {
    // The value is later joined with paths such as /callback/oauth and is part of store keys. The
    // search starts behind "//", so an origin with a port passes while one with a closing slash
    // does not.
    return (tbh.rfind("http://", 0) == 0 || tbh.rfind("https://", 0) == 0) && tbh.size() < 512 &&
           tbh.find_first_of(" \r\n\t/?#", tbh.find("//") + 2) == std::string::npos;
}

}  // namespace

// The option values are read from options_ because the parameter has been moved from. dummy_hash_
// is the hash of a random password that is not kept: checked_password() verifies against it when
// there is no stored hash.
CloudService::CloudService(CloudOptions options, CloudStore& store)
    : options_(std::move(options)),
      store_(store),
      hash_slots_(options_.password_hashes_at_once, options_.password_hashes_waiting,
                  std::chrono::seconds(5)),
      dummy_hash_(hash_password(random_hex(16))),
      account_failures_(10, 30, 3600, 24 * 3600),
      address_failures_(50, 30, 3600, 24 * 3600),
      signup_mails_(3, 60, 3600, 24 * 3600) {
    server_options_.max_body_bytes = options_.max_body_bytes;
    server_options_.connections_per_address = options_.connections_per_address;
    server_options_.trusted_proxies = options_.trusted_proxies;
    // mailer_ stays null without a mail server; email_oauth() then creates accounts at once, and
    // notification() stores notices without mailing them.
    if (!options_.smtp_url.empty())
        mailer_ = std::make_unique<Mailer>(options_.smtp_url, options_.mail_from);
}

CloudService::~CloudService() = default;

HttpReply CloudService::handle(const HttpRequest& request) const {
    try {
        const std::string& path = request.path;
        // Pages that live under the API root: the account page's landing
        // (GET; POST asks for its one-time pass) and the providers' redirect
        // targets.
        const bool api_page = (path == "/txapi/user/landing" && request.method != "POST") ||
                              path == "/txapi/callback/google" || path == "/txapi/callback/github";
        // Six characters are cut, so /txapi/user/test reaches api() as /user/test.
        if (path.rfind("/txapi/", 0) == 0 && !api_page)
            return api(request, path.substr(6));
        return page(request);
    } catch (const std::exception& e) {
        // Exceptions that the methods below did not handle, such as one from a JSON value of the
        // wrong type, end here: the log gets their text, the client a fixed one.
        TX_LOG_ERROR("Request failed", request.method, request.path, std::string(e.what()));
        return json_reply(500, errinfo("Internal error"));
    }
}

// ---------------------------------------------------------------- JSON API

HttpReply CloudService::api(const HttpRequest& request, const std::string& endpoint) const {
    Json params = Json::object();
    if (request.method == "POST") {
        if (!request.body.empty()) {
            params = parse_json_or_discarded(request.body);
            if (params.is_discarded())
                return json_reply(400, errinfo("The request body is not valid JSON"));
            if (!params.is_object())
                return json_reply(400, errinfo("The request body must be a JSON object"));
        }
    } else if (request.method == "DELETE" || request.method == "GET") {
        for (auto& [key, value] : form_decode(request.query))
            params[key] = value;
    } else {
        return json_reply(405, errinfo("Method not allowed"));
    }

    const bool post = request.method == "POST";
    // These three have no session token. The two sign-in calls and the notification prove
    // themselves by a signature or a one-time code, so they are handled before the token is looked
    // at.
    if (endpoint == "/signin/getready" || endpoint == "/signin/finish" || endpoint == "/notification") {
        if (!post)
            return json_reply(405, errinfo("Method not allowed"));
        if (endpoint == "/signin/getready")
            return json_reply(200, signin_getready(params));
        if (endpoint == "/signin/finish")
            return json_reply(200, signin_finish(params));
        return json_reply(200, notification(request, params));
    }
    // Unknown endpoints are refused before the token is read, which costs no store access.
    // "/user/" has six characters, so /user/servers is tested as the list kind servers.
    const bool known = endpoint == "/signout" || endpoint == "/user/test" || endpoint == "/user/team" ||
                       endpoint == "/user/landing" || endpoint == "/user/webhosts" ||
                       endpoint == "/user/webhost/verify" || endpoint == "/user/webhost/apply" ||
                       endpoint == "/user/webhost/schedule" || endpoint == "/user/local/items" ||
                       endpoint == "/user/sftp/items" ||
                       (endpoint.rfind("/user/", 0) == 0 && is_team_list(endpoint.substr(6)));
    if (!known)
        return json_reply(404, errinfo("Unknown endpoint " + endpoint));
    if (request.method == "GET")
        return json_reply(405, errinfo("Method not allowed"));
    // From here on a refusal is an errinfo record with status 200, so clients must look at the
    // body and not at the status.
    std::optional<Caller> caller = caller_of(bearer_token(request));
    if (!caller)
        return json_reply(200, errinfo("Invalid token"));
    return json_reply(200, user_api(*caller, request, endpoint, params));
}

Json CloudService::user_api(const Caller& caller, const HttpRequest& request, const std::string& endpoint,
                            const Json& params) const {
    const std::string& method = request.method;
    const bool post = method == "POST";
    if (endpoint == "/signout") {
        if (!post)
            return errinfo("Method not allowed");
        store_.remove("token", caller.token_id);
        return Json::object();
    }
    if (endpoint == "/user/test") {
        if (!post)
            return errinfo("Method not allowed");
        const std::string device_type = text_of(params, "deviceType");
        const std::string device_token = text_of(params, "deviceToken");
        // One device token is kept per device type, so a newer one replaces the older; its length
        // is cut to 512 bytes. The user record is changed only if it still exists.
        if (!device_type.empty() && !device_token.empty())
            store_.update("user", caller.uid, [&](std::optional<Json> user) -> std::optional<Json> {
                if (user)
                    (*user)["devices"][device_type] = device_token.substr(0, 512);
                return user;
            });
        return session_record(caller);
    }
    if (endpoint == "/user/team") {
        if (!post)
            return errinfo("Method not allowed");
        const std::string tid = text_of(params, "tid");
        if (tid.empty())
            return errinfo("No team");
        // Membership is checked on the stored team, as the id comes from the client. The switch is
        // saved in the token, so later requests with it land in the new team, while `switched`
        // lets this answer describe that team already.
        std::optional<Json> team = store_.get("team", tid);
        if (!team || !(*team)["members"].contains(caller.uid))
            return errinfo("No such team: " + tid);
        Caller switched{caller.uid, tid, caller.token_id, *team};
        store_.update("token", caller.token_id, [&](std::optional<Json> token) -> std::optional<Json> {
            if (token)
                (*token)["tid"] = tid;
            return token;
        });
        return session_record(switched);
    }
    if (endpoint == "/user/landing") {
        if (!post)
            return errinfo("Method not allowed");
        // The store keeps the hash, and the pass itself goes out in this answer; landing() hashes
        // what it gets and takes the record, so a pass works once, within state_seconds.
        const std::string otp = random_hex(16);
        store_.put("otp", sha256_hex(otp), Json{{"uid", caller.uid}}, unix_now() + options_.state_seconds);
        return Json{{"otp", otp}};
    }
    if (endpoint == "/user/local/items" || endpoint == "/user/sftp/items")
        return project_items(caller, endpoint == "/user/local/items" ? "local_projects" : "remote_projects",
                             params, method == "DELETE");
    if (endpoint == "/user/webhosts" || endpoint.rfind("/user/webhost/", 0) == 0)
        return webhost(caller, endpoint, method, params);
    return team_list(caller, endpoint.substr(6), params, method == "DELETE");
}

// ------------------------------------------------------------------ sign-in

std::optional<std::string> CloudService::host_key(const std::string& tbh) const {
    // Keys from the options win over a web host registered under the same origin. An empty result
    // stands for an unknown host, an unverified one and one without a key alike, and callers stop
    // the sign-in.
    auto configured = options_.host_keys.find(tbh);
    if (configured != options_.host_keys.end())
        return configured->second;
    // A registration alone proves nothing: anyone may register an origin of
    // their own with a key of their own, and would then receive the codes of
    // whoever follows a sign-in link made for it.
    std::optional<Json> site = store_.get("site", tbh);
    if (site && (*site)["record"].value("verified", false) == true) {
        const std::string key = text_of((*site)["record"], "secret_key");
        if (!key.empty())
            return key;
    }
    return std::nullopt;
}

Json CloudService::signin_getready(const Json& params) const {
    // Each field must be a string, as the conversions below would throw on another type; a
    // malformed request gets an answer that names the field instead of an internal error.
    for (const char* key : {"cid", "ua", "tbh", "nonce", "sig"})
        if (!params.contains(key) || !params[key].is_string())
            return errinfo(std::string("Missing ") + key);
    const std::string cid = params["cid"], tbh = params["tbh"];
    if (cid.empty() || cid.size() > 256)
        return errinfo("Missing cid");
    std::optional<std::string> key = host_key(tbh);
    if (!key && store_.get("site", tbh))
        return errinfo("The web host " + tbh +
                       " is not verified yet; verify it from the app before signing in through it");
    if (!key)
        return errinfo("Unknown backend host: " + tbh);
    // The same four fields that sign_in_request() signs, rebuilt without sig and put in sorted
    // compact form; a field added on one side alone would make the signatures differ.
    Json signed_part = {
        {"cid", params["cid"]}, {"ua", params["ua"]}, {"tbh", params["tbh"]}, {"nonce", params["nonce"]}};
    if (!constant_time_equals(hmac_sha256_hex(*key, to_sorted_compact_json(signed_part)),
                              params["sig"].get<std::string>()))
        return errinfo("Invalid signature");
    const std::string state = random_hex(24);
    // cid and tbh are fixed to the state here, after the signature check. Later steps read them
    // from this record, not from the browser's request, so the browser does not choose where the
    // sign-in goes.
    store_.put("state", state, Json{{"cid", cid}, {"tbh", tbh}}, unix_now() + options_.state_seconds);
    return Json{{"state", state}};
}

Json CloudService::signin_finish(const Json& params) const {
    const std::string code = text_of(params, "code"), state = text_of(params, "state"),
                      cid = text_of(params, "cid");
    if (code.empty() || state.empty() || cid.empty())
        return errinfo("Invalid code");
    // Taken before it is checked: a code is good for one try.
    std::optional<Json> issued = store_.take("code", sha256_hex(code));
    // The code was bound to a state and a cid in finish_signin(), and both must match. The code is
    // gone from the store by now, so a mismatch spends it as well. Each failure here gives the
    // same text.
    if (!issued || !constant_time_equals(text_of(*issued, "state"), state) || text_of(*issued, "cid") != cid)
        return errinfo("Invalid code");
    const std::string uid = (*issued)["uid"];
    std::optional<Json> user = store_.get("user", uid);
    if (!user)
        return errinfo("Invalid code");
    // The first team is the one made with the account: its owner can neither leave it nor be
    // removed, and later teams are appended behind it.
    const std::string token = issue_token(uid, (*user)["teams"].at(0));
    TX_LOG_INFO("Sign-in", text_of(*user, "email"));
    return Json{{"data", {{"token", token}}}, {"tbh", text_of(*issued, "tbh")}};
}

std::string CloudService::issue_token(const std::string& uid, const std::string& tid) const {
    // 32 random bytes give 64 hexadecimal characters, the length that caller_of() and
    // mob_signout() expect. The store holds the token's hash as its id, so stored data does not
    // reveal a usable token.
    const std::string token = random_hex(32);  // 256 bits
    store_.put("token", sha256_hex(token), Json{{"uid", uid}, {"tid", tid}},
               unix_now() + options_.token_idle_seconds);
    return token;
}

std::optional<CloudService::Caller> CloudService::caller_of(const std::string& token) const {
    // A text of any other length cannot come from issue_token(), so an empty or mistyped token is
    // dropped without hashing or a store read.
    if (token.size() != 64)
        return std::nullopt;
    const std::string id = sha256_hex(token);
    std::optional<Json> record = store_.get("token", id);
    if (!record)
        return std::nullopt;
    Caller caller{(*record)["uid"], (*record)["tid"], id, Json()};
    // Idle expiry: each use moves the end forward (stored again at most
    // once a minute to keep reads cheap).
    const std::int64_t now = unix_now();
    // With seen at 1000 a request at 1059 writes nothing, and one at 1060 stores the token anew.
    // The end can therefore lag the last use by up to a minute. seen is empty on the first use,
    // which forces the first write.
    if (text_of(*record, "seen").empty() || now - std::stoll(text_of(*record, "seen")) >= 60) {
        (*record)["seen"] = std::to_string(now);
        store_.put("token", id, *record, now + options_.token_idle_seconds);
    }
    std::optional<Json> team = store_.get("team", caller.tid);
    if (!team || !(*team)["members"].contains(caller.uid)) {
        // The current team is gone or dropped the user: back to the first.
        std::optional<Json> user = store_.get("user", caller.uid);
        if (!user || (*user)["teams"].empty())
            return std::nullopt;
        // The fallback is not written to the token: each later request finds the old team missing
        // and falls back again, until the user picks a team through /user/team.
        caller.tid = (*user)["teams"].at(0);
        team = store_.get("team", caller.tid);
    }
    if (team)
        caller.team = std::move(*team);
    return caller;
}

std::string CloudService::create_user(const std::string& email_text, const std::string& password) const {
    // Unlike the sign-up pages, this hashes without taking a slot and marks the address as
    // confirmed without a mail.
    if (password.size() < kMinPasswordLength)
        throw std::invalid_argument("The password needs at least " + std::to_string(kMinPasswordLength) +
                                    " characters");
    return create_account(email_text, hash_password(password), true);
}

std::string CloudService::create_account(const std::string& email_text, const std::string& pwhash,
                                         bool confirmed) const {
    // Lower case makes the address a unique key: A@host and a@host are one account, and the
    // sign-in pages lower the typed address in the same way.
    const std::string email = lower(email_text);
    if (!is_mail_address(email))
        throw std::invalid_argument("Please give a valid e-mail address");
    const std::string uid = random_hex(12), tid = random_hex(12);
    // insert() fails when the record exists, so it both checks for the address and claims it. Of
    // two sign-ups at the same time one gets past this line, and the team and user are written by
    // that one alone.
    if (!store_.insert("email", email, Json{{"uid", uid}}))
        throw std::invalid_argument("An account with this e-mail address exists already");
    const Json member = new_member(email, true);
    store_.put("team", tid,
               Json{{"tname", email.substr(0, email.find('@'))},
                    {"owner", uid},
                    {"members", {{uid, member}}},
                    {"invites", Json::array()},
                    {"sites", Json::array()}});
    // The team is stored before the user that names it. An empty pwhash is allowed here:
    // checked_password() accepts no password for such an account. The confirmed mark decides
    // whether invitations are taken up below and later.
    store_.put("user", uid,
               Json{{"email", email},
                    {"pwhash", pwhash},
                    {"teams", {tid}},
                    {"created", unix_now()},
                    {"confirmed", confirmed}});
    join_invited_teams(uid, email);
    TX_LOG_INFO("Account created", email);
    return uid;
}

void CloudService::join_invited_teams(const std::string& uid, const std::string& email) const {
    // An invitation is for the person who holds the address. Accounts made
    // before addresses were confirmed carry no mark and count as proven.
    std::optional<Json> user = store_.get("user", uid);
    if (!user || user->value("confirmed", true) != true)
        return;
    // Taking the record, not reading it, makes the pending invitations count once, even when two
    // sign-ins of the same person arrive together.
    std::optional<Json> invites = store_.take("invite", email);
    if (!invites)
        return;
    for (const Json& tid_value : (*invites)["teams"]) {
        const std::string tid = tid_value;
        bool joined = false;
        store_.update("team", tid, [&](std::optional<Json> team) -> std::optional<Json> {
            if (!team)
                return team;
            // The team's own invites list has the last word: an invitation withdrawn in the
            // meantime is not there and gives no membership. Removing the entry and adding the
            // member happen in one update.
            Json& list = (*team)["invites"];
            auto it = std::find(list.begin(), list.end(), Json(email));
            if (it == list.end())
                return team;
            list.erase(it);
            (*team)["members"][uid] = new_member(email, false);
            joined = true;
            return team;
        });
        // The user's list is changed after the team's, and only if the team took the member, so
        // that it names no team that does not know the user.
        if (joined)
            set_listed(store_, "user", uid, "teams", tid, true);
    }
}

namespace {

const char* const kBusy = "The service is busy. Please try again in a moment.";
constexpr int kMaxCodeTries = 5;
// Confirmation codes: 8 characters without look-alikes (40 bits).
const char kCodeAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

HttpReply expired_page() {
    return html_page(400, "Sign-in expired",
                     "<p>This sign-in link is no longer valid. Please start the sign-in again from the "
                     "app.</p>");
}

HttpReply unproven_host_page(const std::string& tbh) {
    return html_page(403, "Unverified web host",
                     "<p>This sign-in would go to <b>" + html_escape(tbh) +
                         "</b>, which this service has not verified. Sign-ins go only to the app and to "
                         "web hosts that their team has verified.</p>");
}

// Minutes are rounded up so that nobody is told to come back too early: 119 gives "119 seconds",
// 120 gives "2 minutes" and 121 gives "3 minutes".
std::string wait_text(std::int64_t seconds) {
    return seconds < 120 ? std::to_string(seconds) + " seconds"
                         : std::to_string((seconds + 59) / 60) + " minutes";
}

std::string new_code() {
    // Eight bytes arrive as 16 hexadecimal digits, and each pair picks one character: "2a" is 42,
    // 42 % 32 is 10, which is L. 256 is a multiple of the alphabet's 32, so the characters are
    // equally likely.
    const std::string bytes = random_hex(8);
    std::string code;
    for (std::size_t i = 0; i < bytes.size(); i += 2)
        code += kCodeAlphabet[std::stoi(bytes.substr(i, 2), nullptr, 16) % 32];
    return code;
}

// As typed: any case, with or without the dash and blanks.
std::string typed_code(const std::string& text) {
    // Undoes the form shown in the mail: "abcd-ef23" becomes "ABCDEF23", which is the form whose
    // hash was stored.
    std::string code;
    for (const unsigned char c : text)
        if (std::isalnum(c))
            code += static_cast<char>(std::toupper(c));
    return code;
}

}  // namespace

std::optional<bool> CloudService::checked_password(const std::string& hash,
                                                   const std::string& password) const {
    // An empty result means no turn was free, which is not a wrong password; callers must not
    // count it as a failure. The slot is held until the method returns, so verifying stays within
    // the limit on hashes at once.
    std::optional<HashSlots::Slot> slot = hash_slots_.take();
    if (!slot)
        return std::nullopt;
    // Without a stored hash the work is still done, against dummy_hash_, so the time taken does
    // not show whether the account exists or has a password. The result is then false whatever
    // verify_password() says.
    const bool right = verify_password(hash.empty() ? dummy_hash_ : hash, password);
    return right && !hash.empty();
}

HttpReply CloudService::email_oauth(const HttpRequest& request) const {
    const bool get = request.method == "GET";
    if (!get && request.method != "POST")
        return html_page(405, "Not allowed", "<p>Method not allowed.</p>");
    auto form = form_decode(get ? request.query : request.body);
    const std::string state = form["state"];
    // The state is read, not taken, so that the form can be shown again after a mistake. It is
    // taken when the person has been proven.
    std::optional<Json> issued = state.empty() ? std::nullopt : store_.get("state", state);
    if (!issued)
        return expired_page();
    // Named on every page, before anything is typed: a sign-in link made for
    // someone else's host shows whose it is.
    const std::string tbh = text_of(*issued, "tbh");
    // Checked on every request, since a host may lose its verification between opening the form
    // and sending it.
    if (!host_key(tbh))
        return unproven_host_page(tbh);
    const std::string email = lower(form["email"]), mode = form["mode"];
    if (get) {
        // The link of a confirmation mail fills in its code.
        std::optional<Json> pending = form["code"].empty() ? std::nullopt : store_.get("signup", state);
        // The link only fills in the form; the account is made when the code is posted, so opening
        // the link, even by a mail scanner, creates nothing.
        if (pending)
            return signup_code_page(state, tbh, text_of(*pending, "email"), form["code"], "");
        return signin_form_page(state, tbh, "", options_.allow_signup, "");
    }
    if (mode == "confirm")
        return email_confirm(request, state, tbh, form["code"]);
    if (mode == "signup") {
        if (!options_.allow_signup)
            return signin_form_page(state, tbh, email, false, "This service does not accept new accounts.");
        // With mail, nothing is created yet: email_signup() keeps the sign-up under the state and
        // waits for the mailed code.
        if (mailer_)
            return email_signup(state, tbh, email, form["password"]);
        // Without mail the address cannot be proven: the account is made at
        // once but joins no team by invitation. An address that has an
        // account is a sign-in.
        if (!store_.get("email", email)) {
            if (!is_mail_address(email) || form["password"].size() < kMinPasswordLength)
                return signin_form_page(state, tbh, email, true,
                                        !is_mail_address(email)
                                            ? "Please give a valid e-mail address"
                                            : "The password needs at least " +
                                                  std::to_string(kMinPasswordLength) + " characters");
            std::optional<HashSlots::Slot> slot = hash_slots_.take();
            if (!slot)
                return signin_form_page(state, tbh, email, true, kBusy);
            const std::string pwhash = hash_password(form["password"]);
            slot.reset();
            try {
                const std::string uid = create_account(email, pwhash, false);
                issued = store_.take("state", state);
                if (!issued)
                    return html_page(400, "Sign-in expired", "<p>This sign-in was already used.</p>");
                return finish_signin(request, state, *issued, uid);
            } catch (const std::invalid_argument&) {
                // Made meanwhile by another request: a sign-in after all.
            }
        }
    }
    // Also reached by an unknown or empty mode and, on a service without mail, by a sign-up for an
    // address that has an account.
    return email_signin(request, state, tbh, email, form["password"]);
}

HttpReply CloudService::email_signin(const HttpRequest& request, const std::string& state,
                                     const std::string& tbh, const std::string& email,
                                     const std::string& password) const {
    const std::string address = client_address(request, server_options_);
    // Failures are counted per account and address together, so wrong guesses from one place do
    // not lock the owner out from another. The second key counts all accounts tried from one
    // address.
    const std::string account_key = email + " from " + address, address_key = address;
    const std::int64_t now = unix_now();
    // Admitted before the password is checked: attempts in flight count
    // against the failures left.
    std::int64_t wait = account_failures_.begin(account_key, now);
    // begin() gives 0 when the attempt is admitted. If the account admits it but the address does
    // not, the account's attempt is ended again; otherwise it would stay counted as in flight.
    // Once both admit it, the returns below close both with end(), fail() or clear().
    if (wait == 0 && (wait = address_failures_.begin(address_key, now)) != 0)
        account_failures_.end(account_key);
    // signin_form_page() answers 400 when it has a message; this is a passing shortage, so the
    // status becomes 503 with a time to retry.
    auto busy = [&] {
        HttpReply reply = signin_form_page(state, tbh, email, options_.allow_signup, kBusy);
        reply.status = 503;
        reply.set_header("Retry-After", "1");
        return reply;
    };
    if (wait == FailureLimiter::kBusy)
        return busy();
    if (wait != 0)
        return signin_form_page(
            state, tbh, email, options_.allow_signup,
            "Too many failed sign-ins. Please wait " + wait_text(wait) + " and try again.");
    std::optional<Json> index = store_.get("email", email);
    std::optional<Json> user = index ? store_.get("user", text_of(*index, "uid")) : std::nullopt;
    // An unknown address yields an empty hash, takes the same path as a wrong password and gets
    // the same message, so the page does not tell which addresses have accounts.
    const std::optional<bool> right = checked_password(user ? text_of(*user, "pwhash") : "", password);
    if (!right) {
        account_failures_.end(account_key);
        address_failures_.end(address_key);
        return busy();
    }
    if (!*right) {
        account_failures_.fail(account_key, now);
        address_failures_.fail(address_key, now);
        TX_LOG_INFO("Sign-in refused", address);
        return signin_form_page(state, tbh, email, options_.allow_signup,
                                "Wrong e-mail address or password.");
    }
    // The right password clears the count for this account, but for the address it merely ends the
    // attempt: one good sign-in does not excuse guesses at other accounts from there.
    account_failures_.clear(account_key);
    address_failures_.end(address_key);
    const std::string uid = text_of(*index, "uid");
    join_invited_teams(uid, email);
    // The state is spent here: a second submission of the same page fails.
    std::optional<Json> issued = store_.take("state", state);
    if (!issued)
        return html_page(400, "Sign-in expired", "<p>This sign-in was already used.</p>");
    return finish_signin(request, state, *issued, uid);
}

HttpReply CloudService::email_signup(const std::string& state, const std::string& tbh,
                                     const std::string& email, const std::string& password) const {
    if (!is_mail_address(email))
        return signin_form_page(state, tbh, email, true, "Please give a valid e-mail address");
    if (password.size() < kMinPasswordLength)
        return signin_form_page(
            state, tbh, email, true,
            "The password needs at least " + std::to_string(kMinPasswordLength) + " characters");
    // Counted per mailed address, whoever asks, so that repeated sign-ups cannot fill one person's
    // mailbox.
    const std::int64_t wait = signup_mails_.begin(email, unix_now());
    if (wait == FailureLimiter::kBusy)
        return signin_form_page(state, tbh, email, true, kBusy);
    if (wait != 0)
        return signin_form_page(state, tbh, email, true,
                                "We sent several messages to this address already. Please wait " +
                                    wait_text(wait) + " and try again.");
    std::optional<HashSlots::Slot> slot = hash_slots_.take();
    if (!slot) {
        signup_mails_.end(email);
        return signin_form_page(state, tbh, email, true, kBusy);
    }
    const std::string pwhash = hash_password(password);
    slot.reset();
    // The answer is the same whether the address has an account or not; the
    // mail, which only the address's owner reads, tells which. A code is kept
    // either way, so that a wrong guess reads alike too.
    signup_mails_.fail(email, unix_now());  // a mail sent counts like a failure
    const bool known = store_.get("email", email).has_value();
    const std::string code = new_code();
    // One sign-up is kept per state, so submitting the form again replaces the password hash, the
    // code and the count of tries. The code is stored as a hash, and for a known address it is
    // mailed to nobody.
    store_.put("signup", state, Json{{"email", email}, {"pwhash", pwhash}, {"code", sha256_hex(code)}},
               unix_now() + options_.state_seconds);
    const std::string shown = code.substr(0, 4) + "-" + code.substr(4);
    const std::string service = options_.public_url.empty() ? std::string("Tarvex") : options_.public_url;
    if (known) {
        mailer_->send({email}, "Your Tarvex account",
                      "Someone, perhaps you, asked to create a Tarvex account for this address at " +
                          service +
                          ".\n\nThere is an account for this address already: please sign in with its "
                          "password instead.\n\nIf this was not you, you can ignore this message.\n");
    } else {
        // A link only under the service's announced address: the request's
        // own Host header is the asker's to choose.
        const std::string link = options_.public_url.empty()
                                     ? std::string()
                                     : "\n\nOr open this link:\n" + options_.public_url + "/email-oauth?" +
                                           form_encode(Json{{"state", state}, {"code", shown}});
        mailer_->send({email}, "Your Tarvex confirmation code",
                      "Your confirmation code is " + shown +
                          "\n\nEnter it on the sign-in page to finish creating your Tarvex account at " +
                          service + ". It is valid for " + wait_text(options_.state_seconds) + "." + link +
                          "\n\nIf you did not ask for an account, you can ignore this message.\n");
    }
    return signup_code_page(state, tbh, email, "", "");
}

HttpReply CloudService::email_confirm(const HttpRequest& request, const std::string& state,
                                      const std::string& tbh, const std::string& code) const {
    auto gone = [] {
        return html_page(
            400, "Confirmation expired",
            "<p>This confirmation is no longer valid. Please start again from the app and create "
            "the account again.</p>");
    };
    // Each try is counted first; a code is good for a few tries at most.
    std::optional<Json> pending = store_.update("signup", state, [](std::optional<Json> record) {
        // Tries one to five store the new count; at the sixth, 5 + 1 exceeds kMaxCodeTries, the
        // callback gives no record and the page reports the confirmation as gone. Counting inside
        // the update means that guesses sent in parallel are counted too.
        if (record && record->value("tries", 0) + 1 > kMaxCodeTries)
            return std::optional<Json>();
        if (record)
            (*record)["tries"] = record->value("tries", 0) + 1;
        return record;
    });
    if (!pending)
        return gone();
    const std::string email = text_of(*pending, "email");
    if (!constant_time_equals(sha256_hex(typed_code(code)), text_of(*pending, "code")))
        return signup_code_page(state, tbh, email, "", "Wrong code. Please check the message and try again.");
    // If the right code is sent twice at once, one request takes the record and goes on to create
    // the account; the other finds it gone.
    if (!store_.take("signup", state))
        return gone();
    std::string uid;
    try {
        uid = create_account(email, text_of(*pending, "pwhash"), true);
    } catch (const std::invalid_argument& e) {
        // The address is proven now, so the answer may say it has an account.
        return html_page(400, "Account exists",
                         "<p>" + html_escape(e.what()) + ". Please sign in with its password.</p>");
    }
    std::optional<Json> issued = store_.take("state", state);
    if (!issued)
        return html_page(400, "Sign-in expired", "<p>This sign-in was already used.</p>");
    return finish_signin(request, state, *issued, uid);
}

HttpReply CloudService::finish_signin(const HttpRequest& request, const std::string& state,
                                      const Json& issued, const std::string& uid) const {
    // The browser is sent to the backend host with this one-time code, not with a token, so no
    // token shows up in an address or a browser history. signin_finish() looks the code up by its
    // hash and compares the state and cid stored with it.
    const std::string code = random_hex(24);
    const std::string tbh = text_of(issued, "tbh"), cid = text_of(issued, "cid");
    // The host may have lost its proof since the state was issued.
    if (!host_key(tbh))
        return unproven_host_page(tbh);
    store_.put("code", sha256_hex(code), Json{{"uid", uid}, {"state", state}, {"cid", cid}, {"tbh", tbh}},
               unix_now() + options_.state_seconds);
    Json query = {{"code", code}, {"state", state}, {"cid", cid}};
    // The target host comes from the record made in signin_getready(), where the request was
    // signed with its key; form_encode() keeps the values from breaking the query.
    HttpReply reply = HttpReply::redirect(request, tbh + "/callback/oauth?" + form_encode(query));
    reply.set_header("Cache-Control", "no-store");
    return reply;
}

HttpReply CloudService::provider_callback(const HttpRequest& request, const std::string& provider) const {
    const bool google = provider == "google";
    const OAuthProviderSettings& settings = google ? options_.google : options_.github;
    const std::string name = google ? "Google" : "GitHub";
    if (!settings.configured())
        return html_page(404, "Not available",
                         "<p>Sign in with " + name + " is not available on this service.</p>");
    if (request.method != "GET")
        return html_page(405, "Not allowed", "<p>Method not allowed.</p>");
    auto query = form_decode(request.query);
    const std::string state = query["state"], code = query["code"];
    // Spent before the code is tried: a state and its code are good once.
    std::optional<Json> issued = state.empty() ? std::nullopt : store_.take("state", state);
    if (!issued)
        return html_page(400, "Sign-in expired",
                         "<p>This sign-in link is no longer valid. Please start the sign-in again from the "
                         "app.</p>");
    if (code.empty())
        return html_page(
            400, "Sign-in cancelled",
            "<p>" + html_escape(name) + " did not sign you in. Please start again from the app.</p>");
    std::string email;
    // An OAuth token request must repeat the redirect address of the authorization request, so for
    // Google public_url has to match the host that getOAuthUrl() put into redirect_uri. A refusal
    // arrives as a runtime_error, and its text is shown.
    try {
        // Outside every lock: two requests to the provider.
        email = lower(
            google ? google_verified_email(settings, code, options_.public_url + "/txapi/callback/google")
                   : github_verified_email(settings, code));
    } catch (const std::runtime_error& e) {
        TX_LOG_INFO("Provider sign-in refused", provider);
        return html_page(400, "Sign-in failed", "<p>" + html_escape(e.what()) + "</p>");
    }
    std::optional<Json> index = store_.get("email", email);
    std::string uid = index ? text_of(*index, "uid") : "";
    if (uid.empty()) {
        if (!options_.allow_signup)
            return html_page(403, "No account",
                             "<p>There is no account for " + html_escape(email) +
                                 " and this service does not accept new accounts.</p>");
        try {
            // No password: the account signs in through the provider until
            // one is set.
            uid = create_account(email, "", true);
        } catch (const std::invalid_argument& e) {
            // The address had no account a moment ago; another request claimed it in between, or
            // the provider gave an address that create_account() does not accept.
            return html_page(400, "Sign-in failed", "<p>" + html_escape(e.what()) + "</p>");
        }
    } else {
        // The provider vouches for the address.
        store_.update("user", uid, [](std::optional<Json> user) -> std::optional<Json> {
            if (user)
                (*user)["confirmed"] = true;
            return user;
        });
        // Must follow the update: join_invited_teams() reads the confirmed mark just set. An
        // account made without mail gets its waiting invitations here.
        join_invited_teams(uid, email);
    }
    TX_LOG_INFO("Provider sign-in", provider);
    return finish_signin(request, state, *issued, uid);
}

// ------------------------------------------------------- sessions and data

Json CloudService::team_rights(const Json& team, const std::string& uid) const {
    // The result holds every right in kRights as a boolean, so callers index it without a test.
    // The owner gets all of them whatever the member record says; a non-member, a missing right
    // and a value that is not a boolean give false.
    Json rights = Json::object();
    const bool owner = text_of(team, "owner") == uid;
    auto member = team["members"].find(uid);
    for (const char* right : kRights) {
        bool granted = owner;
        if (!granted && member != team["members"].end()) {
            auto value = (*member)["rights"].find(right);
            granted = value != (*member)["rights"].end() && value->is_boolean() && value->get<bool>();
        }
        rights[right] = granted;
    }
    return rights;
}

Json CloudService::team_sites(const std::string& tid) const {
    std::optional<Json> team = store_.get("team", tid);
    return team ? team_sites_of(*team) : Json::array();
}

Json CloudService::team_sites_of(const Json& team) const {
    Json sites = Json::array();
    for (const Json& tbh : team.value("sites", Json::array())) {
        std::optional<Json> site = store_.get("site", tbh.get<std::string>());
        if (site)
            sites.push_back((*site)["record"]);
    }
    return sites;
}

std::optional<Json> CloudService::current_team(const Caller& caller) const {
    // The copy that caller_of() or the team switch put into the caller; it shows the team as it
    // was when the request began.
    if (caller.team.is_object())
        return caller.team;
    return store_.get("team", caller.tid);
}

Json CloudService::session_record(const Caller& caller) const {
    std::optional<Json> user = store_.get("user", caller.uid);
    std::optional<Json> team = current_team(caller);
    if (!user || !team)
        return errinfo("No team");
    Json teams = Json::object();
    for (const Json& tid : (*user)["teams"]) {
        std::optional<Json> other =
            tid == Json(caller.tid) ? team : store_.get("team", tid.get<std::string>());
        if (other)
            teams[tid.get<std::string>()] = {{"tname", (*other)["tname"]}};
    }
    Json session = {{"team0", caller.tid}, {"teams", teams}};
    // All of the team's lists in one read.
    std::map<std::string, Json> lists;
    // The ids have the form "ab12/tasks"; for the team ab12 the prefix "ab12/" is cut and tasks is
    // left as the key. The slash in the prefix keeps out a team whose id merely starts the same.
    for (auto& [id, list] : store_.list("data", caller.tid + "/"))
        if (list.is_array())
            lists[id.substr(caller.tid.size() + 1)] = std::move(list);
    auto list_of = [&](const char* kind) { return lists.count(kind) ? lists[kind] : Json::array(); };
    for (const char* kind : {"servers", "tasks", "pipelines", "folders", "excludes"})
        session[kind] = list_of(kind);
    session["accesses"] = team_rights(*team, caller.uid);
    session["sites"] = team_sites_of(*team);
    session["local_projects"] = list_of("local_projects");
    session["remote_projects"] = list_of("remote_projects");
    session["email"] = (*user)["email"];
    return session;
}

Json CloudService::team_list(const Caller& caller, const std::string& kind, const Json& params,
                             bool remove) const {
    std::optional<Json> team = current_team(caller);
    if (!team || !team_rights(*team, caller.uid)["writable"].get<bool>())
        return errinfo("Writable access denied");
    const std::optional<std::string> field = item_key_field(kind);
    Json list;
    if (remove) {
        if (!field)
            return errinfo("Method not allowed");
        const std::string key = text_of(params, "key");
        if (key.empty())
            return errinfo("Missing key");
        // The callback gives a list in each case, so the result can be dereferenced; a key that
        // matches nothing leaves the items as they were.
        list = *store_.update("data", caller.tid + "/" + kind, [&](std::optional<Json> current) {
            Json kept = Json::array();
            for (const Json& item : current && current->is_array() ? *current : Json::array())
                if (!(item.is_object() && text_of(item, field->c_str()) == key))
                    kept.push_back(item);
            return std::optional<Json>(kept);
        });
    } else {
        auto items = params.find(kind);
        if (items == params.end() || !items->is_array())
            return errinfo("Invalid " + kind + ": a list is expected under \"" + kind + "\"");
        // All items are checked before the update, so one bad item leaves the stored list
        // untouched.
        for (const Json& item : *items) {
            if (field && !(item.is_object() && !text_of(item, field->c_str()).empty()))
                return errinfo("Invalid " + kind + ": every item needs a \"" + *field + "\"");
            if (kind == "excludes" && !item.is_string())
                return errinfo("Invalid excludes: every item must be a text");
        }
        list = *store_.update("data", caller.tid + "/" + kind, [&](std::optional<Json> current) {
            if (!field)
                return std::optional<Json>(*items);
            // Merging by key lets a client send just the items it changed: stored a, b and posted
            // b, c give a, the new b, c. A replaced item keeps its place, new ones go to the end,
            // and items not posted remain.
            Json merged = current && current->is_array() ? *current : Json::array();
            for (const Json& item : *items) {
                const std::string key = text_of(item, field->c_str());
                auto same = std::find_if(merged.begin(), merged.end(), [&](const Json& old) {
                    return old.is_object() && text_of(old, field->c_str()) == key;
                });
                if (same == merged.end())
                    merged.push_back(item);
                else
                    *same = item;
            }
            return std::optional<Json>(merged);
        });
    }
    Json reply = {{kind, list}};
    if (kind == "tasks")
        reply["pipelines"] = data_list(store_, caller.tid, "pipelines");
    return reply;
}

Json CloudService::project_items(const Caller& caller, const std::string& kind, const Json& params,
                                 bool remove) const {
    // Unlike team_list(), this takes a team id from the client, so the membership test below must
    // precede any use of the team.
    std::string tid = text_of(params, "tid");
    if (tid.empty())
        tid = caller.tid;
    std::optional<Json> team = store_.get("team", tid);
    if (!team || !(*team)["members"].contains(caller.uid))
        return errinfo("No such team: " + tid);
    // Only remote projects need the sftp right; for local ones membership is enough.
    if (kind == "remote_projects" && !team_rights(*team, caller.uid)["sftp"].get<bool>())
        return errinfo("SFTP access denied");
    const std::string label = text_of(params, "label"), target = text_of(params, "target"),
                      folder = text_of(params, "folder");
    if (label.empty())
        return errinfo("Missing label");
    Json list = *store_.update("data", tid + "/" + kind, [&](std::optional<Json> current) {
        Json projects = current && current->is_array() ? *current : Json::array();
        // The label identifies a project within the list. The iterator stays usable only until
        // projects grows, which is why it is set again after push_back below.
        auto project = std::find_if(projects.begin(), projects.end(), [&](const Json& p) {
            return p.is_object() && text_of(p, "label") == label;
        });
        if (!remove) {
            if (project == projects.end()) {
                projects.push_back({{"label", label}, {"folders", Json::object()}});
                project = projects.end() - 1;
            }
            if (!target.empty() && !folder.empty()) {
                // folders maps a target to its list. A new target starts as null and becomes an
                // array with the first push_back; a folder listed already is not added again.
                Json& folders = (*project)["folders"][target];
                if (std::find(folders.begin(), folders.end(), Json(folder)) == folders.end())
                    folders.push_back(folder);
            }
        } else if (project != projects.end()) {
            // Without a folder the whole project goes; with one, just that folder is dropped under
            // the given target, and the target's list stays even when it becomes empty.
            if (folder.empty()) {
                projects.erase(project);
            } else if ((*project)["folders"].contains(target)) {
                Json& folders = (*project)["folders"][target];
                folders.erase(std::remove(folders.begin(), folders.end(), Json(folder)), folders.end());
            }
        }
        return std::optional<Json>(projects);
    });
    return Json{{kind, list}};
}

// --------------------------------------------------------------- web hosts

Json CloudService::webhost(const Caller& caller, const std::string& endpoint, const std::string& method,
                           const Json& params) const {
    const std::string tbh = text_of(params, "tbh");
    if (tbh.empty())
        return errinfo("Missing tbh");
    std::optional<Json> team = current_team(caller);
    if (!team || !team_rights(*team, caller.uid)["writable"].get<bool>())
        return errinfo("Writable access denied");
    std::optional<Json> site = store_.get("site", tbh);
    // A site belongs to the team that registered it. Teams it was applied to can see it but are
    // turned away below, since their id differs from the site's tid.
    const bool ours = site && text_of(*site, "tid") == caller.tid;

    if (endpoint == "/user/webhosts" && method == "POST") {
        if (!is_origin(tbh))
            return errinfo("Invalid tbh: an origin such as https://host:port is expected");
        if (site && !ours)
            return errinfo("This web host belongs to another team");
        store_.update("site", tbh, [&](std::optional<Json> current) {
            Json record =
                current ? (*current)["record"] : Json{{"tbh", tbh}, {"target", ""}, {"verified", false}};
            for (auto& [key, value] : params.items()) {
                if (key == "verified" || key == "teams")
                    continue;  // only the service sets them
                // Stored as secret_key, the name that host_key() and notification() read.
                record[key == "secret" ? "secret_key" : key] = value;
            }
            // This holds even when the posted value equals the stored one: saving either field
            // calls for a new verification before sign-ins go through the host again.
            if (params.contains("secret") || params.contains("target"))
                record["verified"] = false;  // a new key or server is unproven
            return std::optional<Json>(Json{{"tid", caller.tid}, {"record", record}});
        });
        list_site(store_, caller.tid, tbh, true);
        return Json{{"sites", team_sites(caller.tid)}};
    }
    if (!ours)
        return errinfo("Unknown web host: " + tbh);
    if (endpoint == "/user/webhosts" && method == "DELETE") {
        store_.remove("site", tbh);
        // `site` is the copy read before the removal and still knows the applied teams. Without
        // this loop their lists would keep an origin that has no record.
        for (const Json& tid : applied_teams(*site))
            if (tid.is_string())
                list_site(store_, tid, tbh, false);
        list_site(store_, caller.tid, tbh, false);
        return Json{{"sites", team_sites(caller.tid)}};
    }
    auto set_record = [&](const std::function<void(Json&)>& change) {
        // The change is made on the record as stored now, not on the copy read at the start of the
        // call, and a site removed meanwhile is not created again.
        store_.update("site", tbh, [&](std::optional<Json> current) -> std::optional<Json> {
            if (current)
                change((*current)["record"]);
            return current;
        });
    };
    if (endpoint == "/user/webhost/verify" && method == "POST") {
        const std::string key = text_of((*site)["record"], "secret_key");
        bool verified = false;
        if (!key.empty()) {
            // The query carries a signature over the nonce and the time, not the key itself, and
            // the web host has to answer with data "ok" to count as verified.
            const std::string nonce = getRandomLowers(32), ts = std::to_string(unix_now());
            Json query = {{"nonce", nonce}, {"ts", ts}, {"sig", hmac_sha256_hex(key, nonce + ts)}};
            // The web host's answer, outside every lock (10 s time-out).
            Json answer = send_get_request(tbh + "/callback/webhost", query, {}, options_.user_targets);
            verified = answer.is_object() && answer.value("data", Json()) == Json("ok");
        }
        // Written for a failed check too: a host that was verified before loses the mark, and
        // host_key() no longer gives its key for sign-ins.
        set_record([&](Json& record) { record["verified"] = verified; });
        Json reply = {{"sites", team_sites(caller.tid)}};
        if (!verified)
            reply["errinfo"] = "The web host " + tbh + " did not confirm its key";
        return reply;
    }
    if (endpoint == "/user/webhost/verify" && method == "DELETE") {
        set_record([&](Json& record) {
            record["target"] = "";
            record["verified"] = false;
        });
        return Json{{"sites", team_sites(caller.tid)}};
    }
    if (endpoint == "/user/webhost/apply" && method == "POST") {
        // The posted selection replaces the former one. It comes as a list of ids or as an object
        // such as {"t1": true, "t2": false}, of which t1 is taken.
        Json wanted = Json::array();
        const Json teams = params.value("teams", Json::array());
        auto add = [&](const std::string& tid) {
            std::optional<Json> other = store_.get("team", tid);
            // A team counts if the caller may write there; others are left out without an error.
            // The owning team is skipped, as it has the site listed already.
            if (other && tid != caller.tid && team_rights(*other, caller.uid)["writable"].get<bool>())
                wanted.push_back(tid);
        };
        if (teams.is_array()) {
            for (const Json& t : teams)
                if (t.is_string())
                    add(t);
        } else if (teams.is_object()) {
            for (auto& [tid, on] : teams.items())
                if (on == Json(true))
                    add(tid);
        }
        // Teams of the former selection that are missing from the new one lose the site. The old
        // list comes from `site`, read before set_record() overwrites the stored one.
        for (const Json& tid : applied_teams(*site))
            if (tid.is_string() && std::find(wanted.begin(), wanted.end(), tid) == wanted.end())
                list_site(store_, tid, tbh, false);
        for (const Json& tid : wanted)
            list_site(store_, tid, tbh, true);
        set_record([&](Json& record) { record["teams"] = wanted; });
        return Json{{"sites", team_sites(caller.tid)}};
    }
    if (endpoint == "/user/webhost/schedule" && (method == "POST" || method == "DELETE")) {
        Json schedule = params.value("schedule", Json());
        const std::string title = method == "POST" ? (schedule.is_object() ? text_of(schedule, "title") : "")
                                                   : text_of(params, "title");
        if (title.empty())
            return errinfo("Missing schedule title");
        set_record([&](Json& record) {
            // The title is the key. A posted schedule replaces one of the same title and goes to
            // the end: from a, b a new a gives b, a.
            Json kept = Json::array();
            for (const Json& item : record.value("schedules", Json::array()))
                if (!(item.is_object() && text_of(item, "title") == title))
                    kept.push_back(item);
            if (method == "POST")
                kept.push_back(schedule);
            record["schedules"] = kept;
        });
        return Json{{"sites", team_sites(caller.tid)}};
    }
    return errinfo("Method not allowed");
}

Json CloudService::notification(const HttpRequest& request, const Json& params) const {
    const std::string nonce = request.header("nonce"), ts = request.header("timestamp"),
                      signature = request.header("signature"), tbh = request.header("tbh");
    std::optional<Json> site = tbh.empty() ? std::nullopt : store_.get("site", tbh);
    const std::string key = site ? text_of((*site)["record"], "secret_key") : "";
    const std::int64_t now = unix_now();
    long long when = 0;
    try {
        // stoll() throws on a header that is missing or no number; that is a bad request, not an
        // internal error.
        when = std::stoll(ts);
    } catch (const std::exception&) {
        return errinfo("Invalid request");
    }
    // With the default skew of 300 s, a request stamped 300 s ahead of this clock remains
    // acceptable for 600 s. The nonce record below lives 601 s, so it outlasts the time in which
    // the same request could pass this test.
    if (nonce.empty() || nonce.size() > 128 || key.empty() ||
        std::llabs(now - when) > options_.signature_skew_seconds)
        return errinfo("Invalid request");
    if (!constant_time_equals(hmac_sha256_hex(key, nonce + ts), signature))
        return errinfo("Invalid signature");
    // A signed request is good once.
    if (!store_.insert("nonce", tbh + " " + nonce, Json::object(),
                       now + 2 * options_.signature_skew_seconds + 1))
        return errinfo("Invalid request");

    const std::string tid = text_of(*site, "tid");
    const std::string title = text_of(params, "title"), message = text_of(params, "message");
    std::vector<std::string> wanted;
    const Json recipients = params.value("recipients", Json());
    if (recipients.is_array()) {
        for (const Json& r : recipients)
            if (r.is_string())
                wanted.push_back(lower(r));
    } else if (recipients.is_string()) {
        std::string text = recipients;
        // One text may hold several addresses: "a;b c" becomes "a,b,c" and is split at the commas.
        // Empty pieces, as from "; ", are skipped.
        std::replace_if(
            text.begin(), text.end(), [](char c) { return c == ';' || c == ' ' || c == '\n'; }, ',');
        std::stringstream parts(text);
        for (std::string part; std::getline(parts, part, ',');)
            if (!part.empty())
                wanted.push_back(lower(part));
    }
    // Mail goes only to members of the teams the web host serves: the key
    // proves the sender is the web host, not that any address may be mailed.
    std::vector<std::string> members;
    Json served = applied_teams(*site);
    served.push_back(tid);
    for (const Json& t : served) {
        std::optional<Json> team = t.is_string() ? store_.get("team", t.get<std::string>()) : std::nullopt;
        if (team)
            for (auto& [uid, member] : (*team)["members"].items())
                members.push_back(text_of(member, "email"));
    }
    // Keeps the order asked for and drops strangers and repeats. An empty result still stores the
    // notice for the account page.
    std::vector<std::string> to;
    for (const std::string& address : wanted)
        if (std::find(members.begin(), members.end(), address) != members.end() &&
            std::find(to.begin(), to.end(), address) == to.end())
            to.push_back(address);

    std::ostringstream id;
    // The time is padded to 12 digits, 1700000000 becoming 001700000000, so that ids sort by time
    // as text. home() walks the list backwards to show the newest first. The random part keeps two
    // notices of one second apart.
    id << std::setw(12) << std::setfill('0') << now << "-" << random_hex(4);
    store_.put("notice", tid + "/" + id.str(),
               Json{{"ts", now},
                    {"tbh", tbh},
                    {"title", title},
                    {"message", message.substr(0, 4096)},
                    {"mid", params.value("mid", Json())},
                    {"recipients", to}},
               now + 30 * 24 * 3600);
    if (mailer_ && !to.empty())
        mailer_->send(to, "[Tarvex] " + (title.empty() ? std::string("Notification") : title),
                      message + "\n\n-- \nSent by " + tbh + "\n");
    return Json::object();
}

// ------------------------------------------------------------ account pages

HttpReply CloudService::page(const HttpRequest& request) const {
    const std::string& path = request.path;
    if (path == "/email-oauth")
        return email_oauth(request);
    if (path == "/signin-apple")
        return html_page(404, "Not available", "<p>Sign in with Apple is not available on this service.</p>");
    if (path == "/txapi/callback/google" || path == "/txapi/callback/github")
        return provider_callback(request, path == "/txapi/callback/google" ? "google" : "github");
    if (path == "/txapi/user/landing")
        return landing(request);
    if (path == "/mob/home")
        return request.method == "POST" ? home_action(request) : home(request);
    if (path == "/mob/signout")
        return mob_signout(request);
    return json_reply(404, errinfo("Not found"));
}

namespace {

std::string session_cookie(const std::string& value, bool secure) {
    // HttpOnly hides the cookie from scripts, and SameSite=Strict keeps the browser from sending
    // it with requests that other sites start. Secure is left off for a plain http service, where
    // the browser would not return it. An empty value with Max-Age=0 deletes the cookie.
    return std::string(kSessionCookie) + "=" + value + "; Path=/; HttpOnly; SameSite=Strict" +
           (secure ? "; Secure" : "") + (value.empty() ? "; Max-Age=0" : "");
}

// Forms of the account pages carry a value derived from the session token,
// which another site cannot read.
std::string form_guard(const std::string& token) {
    // The added words make the guard differ from the plain hash of the token, which is the id of
    // its record in the store.
    return sha256_hex("form guard " + token).substr(0, 32);
}

}  // namespace

HttpReply CloudService::landing(const HttpRequest& request) const {
    const std::string otp = form_decode(request.query)["s"];
    // Taken before anything else is checked, so the link opens one session; a reload gets the
    // expired page.
    std::optional<Json> pass = otp.empty() ? std::nullopt : store_.take("otp", sha256_hex(otp));
    if (!pass)
        return html_page(400, "Link expired",
                         "<p>This link is no longer valid. Please open it again from the app.</p>");
    const std::string uid = (*pass)["uid"];
    std::optional<Json> user = store_.get("user", uid);
    if (!user)
        return html_page(400, "Link expired", "<p>This account no longer exists.</p>");
    // The browser gets a token of its own, so signing out on the account page leaves the app
    // signed in.
    const std::string token = issue_token(uid, (*user)["teams"].at(0));
    HttpReply reply = HttpReply::redirect(request, "/mob/home");
    reply.set_header("Set-Cookie", session_cookie(token, options_.public_url.rfind("https://", 0) == 0));
    reply.set_header("Cache-Control", "no-store");
    return reply;
}

namespace {

std::string hidden(const std::string& name, const std::string& value) {
    return "<input type=\"hidden\" name=\"" + html_escape(name) + "\" value=\"" + html_escape(value) + "\">";
}

// A form of the account page with its action, guard and team.
std::string action_form(const std::string& guard, const std::string& action, const std::string& tid,
                        const std::string& inner, const std::string& id = "") {
    // `inner` is put in as markup and must be escaped by the caller. A new team has no id yet, so
    // its form leaves the tid field out.
    return "<form method=\"post\" action=\"/mob/home\"" + (id.empty() ? "" : " id=\"" + id + "\"") + ">" +
           hidden("action", action) + hidden("guard", guard) + (tid.empty() ? "" : hidden("tid", tid)) +
           inner + "</form>";
}

}  // namespace

HttpReply CloudService::home(const HttpRequest& request) const {
    const std::string token = cookie_of(request, kSessionCookie);
    std::optional<Caller> caller = caller_of(token);
    if (!caller)
        return html_page(401, "Signed out",
                         "<p>You are not signed in. Open the account page from the app.</p>");
    std::optional<Json> user = store_.get("user", caller->uid);
    if (!user)
        return html_page(401, "Signed out", "<p>You are not signed in.</p>");
    const std::string guard = form_guard(token);
    std::string body = "<p>Signed in as <b>" + html_escape(text_of(*user, "email")) +
                       "</b>. <a href=\"/mob/signout\">Sign out</a></p>\n";
    // Counts on across all teams, so that the ids rights1, rights2 and so on stay unique within
    // the page.
    int row = 0;
    for (const Json& tid_value : (*user)["teams"]) {
        const std::string tid = tid_value;
        std::optional<Json> team = store_.get("team", tid);
        if (!team)
            continue;
        const std::string owner_uid = text_of(*team, "owner");
        const bool owner = owner_uid == caller->uid;
        body += "<h2>Team " + html_escape(text_of(*team, "tname")) + "</h2>\n<table><tr><th>Member</th>";
        for (const char* right : kRights)
            body += std::string("<th>") + right + "</th>";
        body += owner ? "<th></th></tr>\n" : "</tr>\n";
        for (auto& [uid, member] : (*team)["members"].items()) {
            const Json rights = team_rights(*team, uid);
            const bool editable = owner && uid != owner_uid;
            // The row's check boxes belong to the form in its last cell.
            const std::string form_id = "rights" + std::to_string(++row);
            body += "<tr><td>" + html_escape(text_of(member, "email")) +
                    (uid == owner_uid ? " (owner)" : "") + "</td>";
            for (const char* right : kRights) {
                const bool on = rights[right].get<bool>();
                body += editable ? std::string("<td><input type=\"checkbox\" form=\"") + form_id +
                                       "\" name=\"" + right + "\"" + (on ? " checked" : "") + "></td>"
                                 : std::string("<td>") + (on ? "yes" : "no") + "</td>";
            }
            if (editable)
                body +=
                    "<td>" +
                    action_form(guard, "rights", tid, hidden("uid", uid) + "<button>Save</button>", form_id) +
                    action_form(guard, "remove", tid, hidden("uid", uid) + "<button>Remove</button>") +
                    "</td>";
            else if (owner)
                body += "<td></td>";
            body += "</tr>\n";
        }
        body += "</table>\n";
        if (!(*team)["invites"].empty()) {
            body += "<p>Invited:</p><ul>";
            for (const Json& email : (*team)["invites"]) {
                const std::string address = email.is_string() ? email.get<std::string>() : "";
                body += "<li>" + html_escape(address) +
                        (owner ? " " + action_form(guard, "uninvite", tid,
                                                   hidden("email", address) + "<button>Cancel</button>")
                               : std::string()) +
                        "</li>";
            }
            body += "</ul>\n";
        }
        if (owner)
            body +=
                action_form(guard, "invite", tid,
                            "<label>Invite by e-mail <input type=\"email\" name=\"email\" required></label>"
                            "<button>Invite</button>") +
                "\n";
        else
            body += action_form(guard, "leave", tid, "<button>Leave this team</button>") + "\n";
        Json sites = team_sites_of(*team);
        if (!sites.empty()) {
            body += "<h3>Web hosts</h3><ul>";
            for (const Json& site : sites)
                body += "<li>" + html_escape(text_of(site, "tbh")) + " on " +
                        html_escape(text_of(site, "target")) +
                        (site.value("verified", false) == true ? " (verified)" : " (not verified)") + "</li>";
            body += "</ul>\n";
        }
        auto notices = store_.list("notice", tid + "/");
        if (!notices.empty()) {
            body += "<h3>Notifications</h3><ul>";
            std::size_t shown = 0;
            for (auto it = notices.rbegin(); it != notices.rend() && shown < kMaxNoticesShown; ++it, ++shown)
                body += "<li>" + html_escape(getDatetimeStrFromTimestamp(it->second.value("ts", 0.0))) + " " +
                        html_escape(text_of(it->second, "title")) + ": " +
                        html_escape(text_of(it->second, "message")) + "</li>";
            body += "</ul>\n";
        }
    }
    body += "<h2>New team</h2>\n" +
            action_form(guard, "newteam", "",
                        "<label>Name <input name=\"tname\" required maxlength=\"" +
                            std::to_string(kMaxTeamName) + "\"></label><button>Create team</button>") +
            "\n";
    return html_page(200, "Your Tarvex account", body);
}

HttpReply CloudService::home_action(const HttpRequest& request) const {
    const std::string token = cookie_of(request, kSessionCookie);
    std::optional<Caller> caller = caller_of(token);
    auto form = form_decode(request.body);
    // The cookie alone is not enough: the form must carry the guard that home() derived from the
    // same token. Without a session the first test ends it, so an empty token is never compared.
    if (!caller || !constant_time_equals(form["guard"], form_guard(token)))
        return html_page(403, "Not allowed", "<p>Please reload the account page and try again.</p>");
    const std::string action = form["action"], tid = form["tid"];
    // Membership is stored twice, in the team's members and in the user's teams. The actions below
    // change the team first and call this for the user's side.
    auto add_team_to_user = [&](const std::string& uid, const std::string& team_id, bool add) {
        set_listed(store_, "user", uid, "teams", team_id, add);
    };

    if (action == "newteam") {
        std::string name = form["tname"];
        // For a name of blanks only both searches give npos: erase(0, npos) empties the text, and
        // npos + 1 wraps to 0, so the second erase is harmless.
        name.erase(0, name.find_first_not_of(" \t"));
        name.erase(name.find_last_not_of(" \t") + 1);
        if (name.empty() || name.size() > kMaxTeamName || name.find_first_of("\r\n") != std::string::npos)
            return html_page(400, "Invalid name",
                             "<p>Please give the team a name of one line and at most " +
                                 std::to_string(kMaxTeamName) + " characters.</p>");
        std::optional<Json> user = store_.get("user", caller->uid);
        if (!user)
            return html_page(403, "Not allowed", "<p>Please reload the account page and try again.</p>");
        const std::string new_tid = random_hex(12);
        store_.put("team", new_tid,
                   Json{{"tname", name},
                        {"owner", caller->uid},
                        {"members", {{caller->uid, new_member(text_of(*user, "email"), true)}}},
                        {"invites", Json::array()},
                        {"sites", Json::array()}});
        add_team_to_user(caller->uid, new_tid, true);
        return HttpReply::redirect(request, "/mob/home");
    }

    std::optional<Json> team = store_.get("team", tid);
    // A team that does not exist and one the caller is not in give the same answer, so the page
    // does not tell whether an id exists.
    if (!team || !(*team)["members"].contains(caller->uid))
        return html_page(403, "Not allowed", "<p>You are not a member of this team.</p>");
    const std::string owner_uid = text_of(*team, "owner");
    // Handled before the owner test below, as leaving is the one action that members who are no
    // owner may take on a team.
    if (action == "leave") {
        if (owner_uid == caller->uid)
            return html_page(400, "Not allowed", "<p>The owner of a team cannot leave it.</p>");
        store_.update("team", tid, [&](std::optional<Json> t) -> std::optional<Json> {
            if (t)
                (*t)["members"].erase(caller->uid);
            return t;
        });
        add_team_to_user(caller->uid, tid, false);
        return HttpReply::redirect(request, "/mob/home");
    }
    if (owner_uid != caller->uid)
        return html_page(403, "Not allowed", "<p>Only the team's owner can change its members.</p>");

    if (action == "rights") {
        const std::string uid = form["uid"];
        // A browser sends checked boxes only, so a right missing from the form is switched off.
        // Membership and owner are tested on the stored team, which may have changed since the
        // page was shown.
        store_.update("team", tid, [&](std::optional<Json> t) -> std::optional<Json> {
            if (t && (*t)["members"].contains(uid) && uid != text_of(*t, "owner"))
                for (const char* right : kRights)
                    (*t)["members"][uid]["rights"][right] = form.count(right) > 0;
            return t;
        });
    } else if (action == "remove") {
        const std::string uid = form["uid"];
        if (uid == owner_uid)
            return html_page(400, "Not allowed", "<p>The owner of a team cannot be removed from it.</p>");
        // Set inside the update from what erase() found, so the user's list is changed only when a
        // member was really removed.
        bool removed = false;
        store_.update("team", tid, [&](std::optional<Json> t) -> std::optional<Json> {
            removed = t && (*t)["members"].erase(uid) > 0;
            return t;
        });
        if (removed)
            add_team_to_user(uid, tid, false);
    } else if (action == "uninvite") {
        const std::string email = lower(form["email"]);
        // An invitation has two halves: the address in the team's invites, and the team in the
        // address's invite record. Both are withdrawn; an invite record left without teams is
        // dropped.
        store_.update("team", tid, [&](std::optional<Json> t) -> std::optional<Json> {
            if (t) {
                Json& invites = (*t)["invites"];
                invites.erase(std::remove(invites.begin(), invites.end(), Json(email)), invites.end());
            }
            return t;
        });
        store_.update("invite", email, [&](std::optional<Json> i) -> std::optional<Json> {
            if (!i)
                return i;
            Json& teams = (*i)["teams"];
            teams.erase(std::remove(teams.begin(), teams.end(), Json(tid)), teams.end());
            return teams.empty() ? std::nullopt : i;
        });
    } else if (action == "invite") {
        const std::string email = lower(form["email"]);
        if (!is_mail_address(email))
            return html_page(400, "Invalid address", "<p>Please give a valid e-mail address.</p>");
        std::optional<Json> known = store_.get("email", email);
        // An account whose address was never proven may not be its owner's:
        // it waits like an invitation to an address without an account.
        std::optional<Json> user = known ? store_.get("user", text_of(*known, "uid")) : std::nullopt;
        // A proven account joins at once, with no rights until the owner grants some. The mark
        // defaults to true for accounts stored without it, as in join_invited_teams().
        if (user && user->value("confirmed", true) == true) {
            const std::string uid = text_of(*known, "uid");
            // Someone who is a member already keeps their rights, as new_member() would reset them
            // to none.
            store_.update("team", tid, [&](std::optional<Json> t) -> std::optional<Json> {
                if (t && !(*t)["members"].contains(uid))
                    (*t)["members"][uid] = new_member(email, false);
                return t;
            });
            add_team_to_user(uid, tid, true);
        } else {
            // Writes both halves that join_invited_teams() needs when the person signs in with the
            // address proven. Repeating an invitation adds nothing to either.
            store_.update("team", tid, [&](std::optional<Json> t) -> std::optional<Json> {
                if (t && std::find((*t)["invites"].begin(), (*t)["invites"].end(), Json(email)) ==
                             (*t)["invites"].end())
                    (*t)["invites"].push_back(email);
                return t;
            });
            store_.update("invite", email, [&](std::optional<Json> i) {
                Json invite = i ? *i : Json{{"teams", Json::array()}};
                if (std::find(invite["teams"].begin(), invite["teams"].end(), Json(tid)) ==
                    invite["teams"].end())
                    invite["teams"].push_back(tid);
                return std::optional<Json>(invite);
            });
        }
    } else {
        return html_page(400, "Unknown action", "<p>This action is not known.</p>");
    }
    return HttpReply::redirect(request, "/mob/home");
}

HttpReply CloudService::mob_signout(const HttpRequest& request) const {
    const std::string token = cookie_of(request, kSessionCookie);
    // A shorter or longer cookie cannot be a token, so the store is left alone; the cookie is
    // cleared and the page shown in each case.
    if (token.size() == 64)
        store_.remove("token", sha256_hex(token));
    HttpReply reply = html_page(200, "Signed out", "<p>You are signed out of your Tarvex account.</p>");
    reply.set_header("Set-Cookie", session_cookie("", options_.public_url.rfind("https://", 0) == 0));
    return reply;
}

}  // namespace tarvex
