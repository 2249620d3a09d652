#include "apis/api_tarvex.h"

#include "apis/credentials.h"
#include "apis/served_teams.h"
#include "apis/server_entry.h"
#include "apis/transfer_root.h"
#include "auth/auth_settings.h"
#include "auth/sign_in.h"
#include "consts/consts.h"
#include "sshutils/ssh_connect.h"
#include "tools/system_browser.h"

namespace tarvex {
namespace {

// Returns a pointer into `session`, not a copy: the caller must hold the lock until it has copied
// what it needs. With duplicate names the first entry wins.
const Json* find_named(const Json& session, const char* list, const std::string& name) {
    auto it = session.find(list);
    if (it == session.end() || !it->is_array())
        return nullptr;
    for (const Json& item : *it) {
        if (item.is_object()) {
            auto n = item.find("name");
            if (n != item.end() && n->is_string() && n->get_ref<const std::string&>() == name)
                return &item;
        }
    }
    return nullptr;
}

// Gives an array in every case, also for a null record, so callers can pass find_named's result
// straight in and loop over the answer.
Json list_copy(const Json* record, const char* key) {
    if (!record)
        return Json::array();
    auto it = record->find(key);
    return (it != record->end() && it->is_array()) ? *it : Json::array();
}

std::string nonempty_text(const Json& params, const char* key) {
    if (!params.is_object())
        return {};
    auto it = params.find(key);
    // A value of another type counts as absent and gives an empty text; numbers are not converted.
    return (it != params.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

bool is_session_reply(const Json& reply) {
    // An empty record is refused too, so a reply without data can't replace the current session.
    return reply.is_object() && !reply.empty() && !has_errinfo(reply);
}

// Gives ids one text form, since keys of a JSON object are strings: both 7 and "7" become "7".
// Null becomes an empty text.
std::string id_text(const Json& value) {
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_null())
        return {};
    return value.dump();
}

// "3.9.24": dot-separated runs of digits, nothing else.
bool is_dotted_version(const std::string& version) {
    if (version.empty() || version.front() == '.' || version.back() == '.')
        return false;
    for (std::size_t i = 0; i < version.size(); ++i) {
        const char c = version[i];
        // Reading version[i + 1] stays in range because a trailing dot was refused above. "3..9"
        // fails at its first dot, "3.9b" at the letter.
        if (c == '.' ? version[i + 1] == '.' : (c < '0' || c > '9'))
            return false;
    }
    return true;
}

std::string release_archive(const std::string& user_agent) {
    // The tests are plain, case-sensitive searches in the user agent. Linux needs a processor word
    // as well; what matches none of them gets the Windows archive.
    const auto has = [&](const char* word) { return user_agent.find(word) != std::string::npos; };
    if (has("Mac OS"))
        return "Tarvex-mac-universal.zip";
    if (has("Linux") && has("aarch64"))
        return "Tarvex-linux-standalone-aarch64.zip";
    if (has("Linux") && has("x86_64"))
        return "Tarvex-linux-standalone-x86_64.zip";
    return "Tarvex-windows-standalone.zip";
}

// A path of the account service: begins with "/" and can neither climb out
// of "/txapi" nor name another host.
bool is_service_path(const std::string& path) {
    return path.starts_with("/") && path.find("..") == std::string::npos &&
           path.find("://") == std::string::npos;
}

}  // namespace

const OperationTable& ApiTarvex::class_operations() {
    static const OperationTable table = extend_operations(
        ApiOauth::class_operations(),
        {
            {"testApi", bind_operation<ApiTarvex, &ApiTarvex::testApi>(OperationScope::kSession)},
            {"hasPermission", bind_operation<ApiTarvex, &ApiTarvex::hasPermission>(OperationScope::kSession)},
            {"reloadUserSession",
             bind_operation<ApiTarvex, &ApiTarvex::reloadUserSession>(OperationScope::kSession)},
            {"switchToTeam", bind_operation<ApiTarvex, &ApiTarvex::switchToTeam>(OperationScope::kSession)},
            {"loadCredentials", bind_operation<ApiTarvex, &ApiTarvex::loadCredentials>()},
            {"gotoAccountDashboard",
             bind_operation<ApiTarvex, &ApiTarvex::gotoAccountDashboard>(OperationScope::kSession)},
            {"downloadNewVersion",
             bind_operation<ApiTarvex, &ApiTarvex::downloadNewVersion>(OperationScope::kSession)},
            {"callPromotion", bind_operation<ApiTarvex, &ApiTarvex::callPromotion>()},
            {"addServer", bind_operation<ApiTarvex, &ApiTarvex::addServer>()},
            {"deleteServer", bind_operation<ApiTarvex, &ApiTarvex::deleteServer>()},
            {"addTask", bind_operation<ApiTarvex, &ApiTarvex::addTask>()},
            {"deleteTask", bind_operation<ApiTarvex, &ApiTarvex::deleteTask>()},
            {"addPipeline", bind_operation<ApiTarvex, &ApiTarvex::addPipeline>()},
            {"deletePipeline", bind_operation<ApiTarvex, &ApiTarvex::deletePipeline>()},
            {"importTo", bind_operation<ApiTarvex, &ApiTarvex::importTo>()},
            {"exportFrom", bind_operation<ApiTarvex, &ApiTarvex::exportFrom>()},
            {"get_credentials", bind_operation<ApiTarvex, &ApiTarvex::get_credentials>()},
            {"set_credentials", bind_operation<ApiTarvex, &ApiTarvex::set_credentials>()},
            {"set_credential_for_server", bind_operation<ApiTarvex, &ApiTarvex::set_credential_for_server>()},
        });
    return table;
}

Json ApiTarvex::testApi(const Json&) {
    return Json{{"errinfo", "test called"}};
}

Json ApiTarvex::hasPermission(const Json& params) {
    std::string name;
    if (params.is_string())
        name = params.get<std::string>();
    else
        name = nonempty_text(params, "perm");
    return has_permission(name);
}

// Denies by default: a missing session entry, an unknown name, null or a text all give false. True
// and any number but 0 grant the right.
bool ApiTarvex::has_permission(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto accesses = userSession_.find("accesses");
    if (accesses == userSession_.end() || !accesses->is_object())
        return false;
    auto it = accesses->find(name);
    if (it == accesses->end())
        return false;
    if (it->is_boolean())
        return it->get<bool>();
    if (it->is_number())
        return it->get<double>() != 0;
    return false;
}

// An unknown name gives an empty record, not null, so callers can look up fields without a check.
Json ApiTarvex::getTaskObject(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const Json* task = find_named(userSession_, "tasks", name);
    return task ? *task : Json::object();
}

Json ApiTarvex::getTaskCommands(const std::string& name) const {
    std::lock_guard lock(mutex_);
    return list_copy(find_named(userSession_, "tasks", name), "cmds");
}

Json ApiTarvex::getPipelineObject(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const Json* pipeline = find_named(userSession_, "pipelines", name);
    return pipeline ? *pipeline : Json::object();
}

Json ApiTarvex::getPipelineSteps(const std::string& name) const {
    std::lock_guard lock(mutex_);
    return list_copy(find_named(userSession_, "pipelines", name), "steps");
}

Json ApiTarvex::team_data_record() const {
    std::lock_guard lock(mutex_);
    // The team's name is found through its id: team0 = 7 with teams {"7": {"tname": "Ops"}} gives
    // "Ops". Without such an entry the id itself, "7", serves as the name.
    const std::string team0 = id_text(userSession_.value("team0", Json()));
    std::string tname;
    auto teams = userSession_.find("teams");
    if (teams != userSession_.end() && teams->is_object()) {
        auto team = teams->find(team0);
        if (team != teams->end() && team->is_object())
            tname = id_text(team->value("tname", Json()));
    }
    Json record = Json::object();
    record["tname"] = tname.empty() ? team0 : tname;
    for (const char* key : {"servers", "tasks", "pipelines"}) {
        auto it = userSession_.find(key);
        record[key] = (it != userSession_.end() && it->is_array()) ? *it : Json::array();
    }
    record["folders"] = listFolder_;
    record["excludes"] = listExclude_;
    return record;
}

// The caller must hold mutex_. Two steps lead from a server to its login:
// credentialMapping[team][server key] gives an alias, and the credentialListing entry with that
// alias gives the fields. For example, {"7": {"12": "ops"}} sends server 12 of team 7 to the entry
// "ops". If a part is missing, the servers concerned stay as they are.
void ApiTarvex::attach_credentials_locked(const Json& credentials, const std::string& team_id) {
    if (!credentials.is_object())
        return;
    auto mapping = credentials.find("credentialMapping");
    auto listing = credentials.find("credentialListing");
    if (mapping == credentials.end() || !mapping->is_object() || mapping->empty() ||
        listing == credentials.end() || !listing->is_array() || listing->empty())
        return;
    auto team = mapping->find(team_id);
    if (team == mapping->end() || !team->is_object())
        return;
    auto servers = userSession_.find("servers");
    if (servers == userSession_.end() || !servers->is_array())
        return;
    for (Json& server : *servers) {
        if (!server.is_object())
            continue;
        auto alias = team->find(id_text(server.value("key", Json())));
        if (alias == team->end() || alias->is_null())
            continue;
        for (const Json& credential : *listing) {
            // Aliases are compared as JSON values, so the number 5 doesn't match the text "5".
            if (!credential.is_object() || credential.value("alias", Json()) != *alias)
                continue;
            // Fields absent from the credential are written as null, which clears what an earlier
            // one left: after a change from password to key, the old password is gone.
            for (const char* field : {"username", "password", "prikey", "passphrase"})
                server[field] = credential.value(field, Json());
            server["credType"] = credential.value("type", Json());
            server["credAlias"] = credential.value("alias", Json());
            // The first entry with the alias wins; later duplicates are ignored.
            break;
        }
    }
}

Json ApiTarvex::attach_credential_for_server(const Json& credentials, const std::string& team_id) {
    std::lock_guard lock(mutex_);
    attach_credentials_locked(credentials, team_id);
    // Copied under the same lock as the change, so the answer shows the session with exactly these
    // credentials attached.
    return userSession_;
}

Json ApiTarvex::adopt_session_reply(const Json& reply, const Json& credentials) {
    std::lock_guard lock(mutex_);
    userSession_ = reply;
    auto folders = reply.find("folders");
    listFolder_ =
        (folders != reply.end() && folders->is_array() && !folders->empty()) ? *folders : Json::array();
    auto excludes = reply.find("excludes");
    if (excludes != reply.end() && excludes->is_array() && !excludes->empty())
        listExclude_ = *excludes;
    else
        listExclude_ = Json(DEFAULT_EXCLUDE);
    userSession_["clientId"] = clientId_;
    const std::string team0 = id_text(userSession_.value("team0", Json()));
    const Json in_force = IS_WEB_HOST ? team_credentials(credentials, team0) : credentials;
    attach_credentials_locked(in_force, team0);
    userSession_["credentials"] = in_force;
    token_confirmation_.confirm_now();
    return userSession_;
}

void ApiTarvex::adopt_credentials(const Json& credentials) {
    std::lock_guard lock(mutex_);
    const std::string team0 = id_text(userSession_.value("team0", Json()));
    const Json in_force = IS_WEB_HOST ? team_credentials(credentials, team0) : credentials;
    attach_credentials_locked(in_force, team0);
    userSession_["credentials"] = in_force;
}

Json ApiTarvex::refuse_operation(OperationScope scope) const {
    if (!IS_WEB_HOST || scope == OperationScope::kSession)
        return nullptr;
    const std::string team = session_team();
    if (serves_team(team))
        return nullptr;
    if (team.empty())
        return errinfo("Session expired, please reload or re-open the app.");
    return errinfo("This web host does not serve the team " + team +
                   ": switch to a team it serves, or use the desktop app");
}

std::string ApiTarvex::session_team() const {
    std::lock_guard lock(mutex_);
    return id_text(userSession_.value("team0", Json()));
}

std::string ApiTarvex::key_file_path(const std::string& prikey) const {
    if (!IS_WEB_HOST)
        return expand_home(prikey);
    return TransferRoot::key_folder(session_team()).resolve(prikey);
}

Json ApiTarvex::credentials_for_client(const Json& record) const {
    // session_team takes mutex_, so this must be called without holding it.
    return IS_WEB_HOST ? team_credentials(record, session_team()) : record;
}

Json ApiTarvex::working_list(const std::string& what) const {
    std::lock_guard lock(mutex_);
    // These two come from the working lists, which can differ from the session: the excludes may
    // be the defaults.
    if (what == "folders")
        return listFolder_;
    if (what == "excludes")
        return listExclude_;
    auto it = userSession_.find(what);
    return (it != userSession_.end() && it->is_array()) ? *it : Json::array();
}

// Gives a copy of the first site with this `tbh`, or null. A site whose `tbh` is not a text never
// matches.
Json ApiTarvex::find_site(const std::string& tbh) const {
    std::lock_guard lock(mutex_);
    auto sites = userSession_.find("sites");
    if (sites == userSession_.end() || !sites->is_array())
        return nullptr;
    for (const Json& site : *sites) {
        if (site.is_object() && site.value("tbh", Json()) == Json(tbh))
            return site;
    }
    return nullptr;
}

// Fallback for objects without remote file access; ApiSftp overrides this and save_server_file.
Json ApiTarvex::read_server_file(const std::string&, const std::string&) {
    return Json{{"errinfo", "Remote files are not available here"}};
}

Json ApiTarvex::save_server_file(const std::string&, const std::string&, const std::string&) {
    return Json{{"errinfo", "Remote files are not available here"}};
}

Json ApiTarvex::listFolder() const {
    std::lock_guard lock(mutex_);
    return listFolder_;
}

Json ApiTarvex::listExclude() const {
    std::lock_guard lock(mutex_);
    return listExclude_;
}

Json ApiTarvex::credentials_in_force(const Json& params, const std::string& team_id) {
    Json credentials = load_local_credentials();
    Json client = Json::object();
    if (params.is_object()) {
        auto it = params.find("credentials");
        if (it != params.end() && it->is_object())
            client = *it;
    }
    if (IS_WEB_HOST)
        return team_credentials_in_force(credentials, client, team_id);
    return merge_credentials(credentials, client);
}

Json ApiTarvex::loadCredentials(const Json&) {
    return credentials_for_client(load_local_credentials());
}

Json ApiTarvex::reloadUserSession(const Json& params) {
    std::string token;
    {
        std::lock_guard lock(mutex_);
        if (userToken_.empty()) {
            std::string given = nonempty_text(params, "token");
            if (given.empty())
                given = nonempty_text(params, "client_token");
            userToken_ = given;
        }
        if (clientId_.empty())
            clientId_ = nonempty_text(params, "client_id");
        token = userToken_;
    }
    Json request = Json::object();
    for (const char* key : {"deviceType", "deviceToken"}) {
        std::string value = nonempty_text(params, key);
        if (!value.empty())
            request[key] = value;
    }
    if (token.empty())
        return Json::object();
    Json reply = callServerApiPost("/user/test", request, cloud_caller());
    if (is_session_reply(reply))
        return adopt_session_reply(reply,
                                   credentials_in_force(params, id_text(reply.value("team0", Json()))));
    return reply;
}

Json ApiTarvex::switchToTeam(const Json& params) {
    Json tid;
    if (params.is_object())
        tid = params.value("tid", Json());
    if (tid.is_null() || (tid.is_string() && tid.get_ref<const std::string&>().empty()))
        return Json{{"errinfo", "No team"}};
    Json reply = callServerApiPost("/user/team", Json{{"tid", tid}}, cloud_caller());
    if (is_session_reply(reply))
        return adopt_session_reply(reply,
                                   credentials_in_force(params, id_text(reply.value("team0", Json()))));
    return reply;
}

}  // namespace tarvex

namespace tarvex {

Json ApiTarvex::gotoAccountDashboard(const Json&) {
    // Mobile clients get an address to open themselves, without a landing request.
    if (isMobileVersion())
        return Json{{"url", TARVEX_HOST + "/mob/home"}};
    Json reply = callServerApiPost("/user/landing", Json::object(), cloud_caller());
    if (reply.is_object()) {
        auto otp = reply.find("otp");
        // The code may arrive as a text or a number; dump() turns 123456 into "123456". Null and
        // an empty text count as no code, and then an errinfo reply is passed on, or null if there
        // is none.
        if (otp != reply.end() && !otp->is_null() &&
            !(otp->is_string() && otp->get_ref<const std::string&>().empty()))
            return openAccountDashboard(otp->is_string() ? otp->get<std::string>() : otp->dump(),
                                        clientUserAgent());
        if (reply.contains("errinfo"))
            return reply;
    }
    return nullptr;
}

Json ApiTarvex::downloadNewVersion(const Json& params) {
    const std::string version = nonempty_text(params, "version");
    if (version.empty())
        return Json{{"errinfo", "No version"}};
    // The version becomes a path segment of the address, so anything but digits and single dots is
    // refused: "3.9.24" passes, "3.9/x" does not.
    if (!is_dotted_version(version))
        return Json{{"errinfo", "Invalid version: " + version}};
    const std::string url =
        release_download_base() + "/releases/" + version + "/" + release_archive(clientUserAgent());
    // Only the desktop's browser is the user's own; a web host's is the
    // server's, where nobody sees it.
    if (isDesktopVersion())
        open_in_system_browser(url);
    // The address is returned on every host, so a client whose browser wasn't opened here can
    // follow it.
    return Json{{"url", url}};
}

Json ApiTarvex::callPromotion(const Json& params) {
    // The key must begin with "Promotion", case included; a missing key reads as empty and is
    // refused too.
    if (!nonempty_text(params, "key").starts_with("Promotion"))
        return Json{{"errinfo", "Not a promotion"}};
    const std::string path = nonempty_text(params, "url");
    // A promotion without an address is no error: there is nothing to call and the answer is null.
    if (path.empty())
        return nullptr;
    if (!is_service_path(path))
        return Json{{"errinfo", "Not a promotion address: " + path}};
    // Sent on behalf of this client, with an empty body; the reply goes back unchanged and doesn't
    // touch the session.
    return callServerApiPost(path, Json::object(), cloud_caller());
}

}  // namespace tarvex
