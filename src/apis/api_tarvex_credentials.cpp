#include <exception>
#include <mutex>
#include <stdexcept>

#include "apis/api_tarvex.h"
#include "apis/credentials.h"
#include "apis/server_entry.h"
#include "apis/web_host_locks.h"
#include "consts/consts.h"
#include "tools/json_text.h"

namespace tarvex {
namespace {

const char kRemoteCredentials[] = ".tarvex/credentials.json";

// The record held by a web host's credentials file as read; an empty file
// is an empty record. Text that is not a JSON record throws.
Json parse_remote_record(const Json& read) {
    const std::string content = text_of(read, "content");
    if (content.empty())
        return Json::object();
    Json parsed = parse_json_or_discarded(content);
    if (parsed.is_discarded() || !parsed.is_object())
        throw std::runtime_error("The web host's credentials file is not a JSON record");
    return parsed;
}

// The changes of set_credentials applied to `record`.
void apply_credentials_change(Json& record, const Json& params) {
    if (params.contains("credentialListing"))
        record["credentialListing"] = params["credentialListing"];
    const std::string team_id = text_of(params, "team_id");
    auto mapping = params.find("credentialMapping");
    if (mapping == params.end() || !mapping->is_object() || mapping->empty())
        return;
    auto entry = mapping->find(team_id);
    if (entry == mapping->end() || !entry->is_object() || entry->empty())
        return;
    if (!record.contains("credentialMapping") || !record["credentialMapping"].is_object())
        record["credentialMapping"] = Json::object();
    Json& team = record["credentialMapping"][team_id];
    if (!team.is_object())
        team = Json::object();
    for (const auto& [server, alias] : entry->items())
        team[server] = alias;
}

// The changes of set_credentials by a client of team `team` on a web host:
// its own credentials replaced, its own mapping updated, never naming
// another team's credential. Throws std::invalid_argument, leaving `record`
// unchanged, when a change would touch another team's.
void change_team_credentials(Json& record, const std::string& team, const Json& params) {
    Json changed = record;
    if (params.contains("credentialListing"))
        replace_team_listing(changed, team, params["credentialListing"]);
    auto mapping = params.find("credentialMapping");
    if (mapping != params.end() && mapping->is_object() && mapping->contains(team))
        check_team_mapping(changed, team, (*mapping)[team]);
    Json change = params;
    change.erase("credentialListing");
    apply_credentials_change(changed, change);
    record = std::move(changed);
}

}  // namespace

Json ApiTarvex::get_credentials(const Json& params) {
    const std::string tbh = text_of(params, "tbh");
    if (tbh == "localhost") {
        Json record;
        {
            std::lock_guard lock(credentials_file_mutex());
            record = read_local_credentials_locked();
        }
        return credentials_for_client(record);
    }
    const Json site = find_site(tbh);
    if (site.is_null())
        return errinfo("Server not found");
    const std::string target = text_of(site, "target");
    if (target.empty())
        return Json::object();
    const Json read = read_server_file(target, kRemoteCredentials);
    // Only a missing or empty file reads as empty; a refused or broken read
    // is reported, never shown as a web host without credentials.
    if (has_errinfo(read))
        return read;
    return parse_remote_record(read);
}

Json ApiTarvex::set_credentials(const Json& params) {
    if (!params.is_object())
        return errinfo("Invalid credentials");
    const std::string tbh = text_of(params, "tbh");
    if (tbh == "localhost") {
        // A web host's file holds every team's credentials: a client there
        // changes only its own team's.
        const std::string team = IS_WEB_HOST ? session_team() : std::string();
        if (IS_WEB_HOST && (team.empty() || text_of(params, "team_id") != team))
            return errinfo("Credentials access denied");
        Json record;
        {
            std::lock_guard lock(credentials_file_mutex());
            record = read_local_credentials_locked();
            if (IS_WEB_HOST) {
                try {
                    change_team_credentials(record, team, params);
                } catch (const std::invalid_argument& e) {
                    return errinfo(e.what());
                }
            } else {
                apply_credentials_change(record, params);
            }
            write_local_credentials_locked(record);
        }
        // A replaced password or key logs the servers mapped to it in from
        // their next connection on, not only after the session is reloaded.
        adopt_credentials(record);
        return IS_WEB_HOST ? team_credentials(record, team) : record;
    }
    const Json site = find_site(tbh);
    if (site.is_null())
        return errinfo("Server not found");
    const std::string target = text_of(site, "target");
    if (target.empty())
        return errinfo("The web host has no server");
    // Read, change and write are one step for this web host.
    const std::shared_ptr<std::mutex> writes = web_host_write_mutex(tbh);
    std::lock_guard lock(*writes);
    const Json read = read_server_file(target, kRemoteCredentials);
    // A failed read ends here: writing the new entries over a file that
    // could not be read would erase every other entry in it.
    if (has_errinfo(read))
        return read;
    Json record = parse_remote_record(read);
    apply_credentials_change(record, params);
    const Json saved = save_server_file(target, kRemoteCredentials, record.dump());
    if (has_errinfo(saved))
        return saved;
    return record;
}

Json ApiTarvex::set_credential_for_server(const Json& params) {
    static const std::pair<const char*, const char*> kFields[] = {
        {"username", "username"},     {"password", "password"}, {"prikey", "prikey"},
        {"passphrase", "passphrase"}, {"type", "credType"},     {"alias", "credAlias"},
    };
    const std::string serverKey = text_of(params, "serverKey");
    const Json credential = params.is_object() ? params.value("credential", Json()) : Json();
    std::string team0;
    {
        std::lock_guard lock(mutex_);
        auto servers = userSession_.find("servers");
        Json* server = nullptr;
        if (!serverKey.empty() && servers != userSession_.end() && servers->is_array()) {
            for (Json& record : *servers) {
                if (record.is_object() && text_of(record, "key") == serverKey) {
                    server = &record;
                    break;
                }
            }
        }
        if (!server)
            return errinfo("Server not found");
        team0 = text_of(userSession_, "team0");
        if (credential.is_object()) {
            for (const auto& [from, to] : kFields) {
                auto value = credential.find(from);
                if (value != credential.end() && !value->is_null() &&
                    !(value->is_string() && value->get_ref<const std::string&>().empty()))
                    (*server)[to] = *value;
            }
        } else if (credential.is_null()) {
            for (const auto& [from, to] : kFields)
                server->erase(to);
        }
    }
    try {
        Json alias;
        if (credential.is_object()) {
            alias = credential.value("alias", Json());
            if (!alias.is_string() || alias.get_ref<const std::string&>().empty())
                throw std::runtime_error("The credential has no alias");
        } else if (!credential.is_null()) {
            throw std::runtime_error("Invalid credential: a record or null is expected");
        }
        const Json written = set_credentials(Json{{"tbh", "localhost"},
                                                  {"team_id", team0},
                                                  {"credentialMapping", {{team0, {{serverKey, alias}}}}}});
        if (has_errinfo(written))
            return written;
        adopt_credentials(written);
        saveTeamDataToServer(team_data_record(), true);
        return userSession();
    } catch (const std::exception& e) {
        return errinfo(e.what());
    }
}

}  // namespace tarvex
