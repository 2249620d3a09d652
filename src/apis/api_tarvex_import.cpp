#include <exception>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>

#include "apis/api_tarvex.h"
#include "apis/local_files.h"
#include "apis/private_file.h"
#include "apis/server_entry.h"
#include "apis/transfer_root.h"
#include "apis/web_host_locks.h"
#include "consts/consts.h"
#include "sshutils/ssh_connect.h"
#include "tools/log.h"

namespace tarvex {
namespace {

const char kNoAnswer[] = "The account service did not answer";

// Besides gating requests, each kind serves as the last part of the service's URL path and as the
// key of the list in its answer.
bool is_list_kind(const std::string& what) {
    return what == "servers" || what == "tasks" || what == "pipelines" || what == "folders" ||
           what == "excludes";
}

// A name that stays inside one folder: no separator, no "." or "..".
bool is_bare_name(const std::string& name) {
    // The explicit length 3 keeps the NUL byte in the set of refused characters; without it the
    // string would end at the NUL. "tasks.json" passes, "../tasks.json" fails on the slash, and
    // ".." needs its own test because it has no separator.
    return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// Browsers and the mobile app name their import and export files by a bare
// name; the files live in one folder of the data folder, so that no client
// can read or replace the backend's other files (credentials, schedule log).
// A web host keeps one folder per team (`team`), so that no team imports
// another's export; the desktop's own server keeps one.
std::string export_folder_file(const std::string& filename, const std::string& team) {
    if (!team.empty() && !is_bare_name(team))
        throw std::invalid_argument("Invalid team: " + team);
    const std::string folder = data_dir() + "/exports" + (team.empty() ? "" : "/" + team);
    if (!is_bare_name(filename))
        throw std::invalid_argument("Invalid file name: " + filename +
                                    " (give a bare name; import and export files are kept in " + folder +
                                    ")");
    return folder + "/" + filename;
}

// Malformed JSON throws, which importTo turns into errinfo before anything is sent to the service.
Json parse_list_file(const std::string& path) {
    return Json::parse(read_text_file(path));
}

Json failure(const char* operation, const std::exception& e) {
    TX_REPORT_FAILURE(operation, e, operation);
    return errinfo(e.what());
}

}  // namespace

// Null means the change may go ahead. Callers must ask before using `what`, since it becomes part
// of a URL path and a session key.
Json ApiTarvex::refuse_list_change(const std::string& what) const {
    if (!has_permission("writable"))
        return errinfo("Writable access denied");
    if (!is_list_kind(what))
        return errinfo("Invalid operation");
    return nullptr;
}

Json ApiTarvex::importTo(const Json& params) {
    const std::string what = text_of(params, "what");
    if (Json refused = refuse_list_change(what); !refused.is_null())
        return refused;
    try {
        Json list;
        auto items = params.find("items");
        if (items != params.end() && !items->is_null()) {
            list = *items;
        } else if (isDesktopVersion()) {
            if (std::optional<std::string> path = dialog_choose_file())
                list = parse_list_file(*path);
        } else {
            const std::string filename = text_of(params, "filename");
            if (filename.empty())
                return errinfo("Please give a file to import");
            const std::string path =
                export_folder_file(filename, IS_WEB_HOST ? session_team() : std::string());
            if (std::filesystem::is_regular_file(path))
                list = parse_list_file(path);
        }
        if (!list.is_array())
            return Json::object();

        Json reply = callServerApiPost("/user/" + what, Json{{what, list}}, cloud_caller());
        if (reply.is_null())
            throw std::runtime_error(kNoAnswer);
        if (has_errinfo(reply))
            return reply;
        auto answered = reply.is_object() ? reply.find(what) : reply.end();
        Json kept = (reply.is_object() && answered != reply.end() && answered->is_array()) ? *answered
                                                                                           : Json::array();
        {
            std::lock_guard lock(mutex_);
            if (what == "folders")
                listFolder_ = std::move(kept);
            else if (what == "excludes")
                listExclude_ = std::move(kept);
            else
                userSession_[what] = std::move(kept);
        }
        if (what == "servers") {
            adopt_credentials(credentials_in_force(params, session_team()));
            if (reply.is_object())
                reply["credentials"] = userSession().value("credentials", Json::object());
        }
        saveTeamDataToServer(team_data_record(), true);
        return reply;
    } catch (const std::exception& e) {
        return failure("importTo", e);
    }
}

Json ApiTarvex::exportFrom(const Json& params) {
    const std::string what = text_of(params, "what");
    if (Json refused = refuse_list_change(what); !refused.is_null())
        return refused;
    try {
        std::string path;
        if (isDesktopVersion()) {
            std::optional<std::string> chosen = dialog_choose_file_write();
            if (!chosen)
                return nullptr;
            path = *chosen;
        } else {
            const std::string filename = text_of(params, "filename");
            if (filename.empty())
                return errinfo("Please give a file to export");
            path = export_folder_file(filename, IS_WEB_HOST ? session_team() : std::string());
        }
        // Server lists carry the attached logins: the file is owner-only.
        write_private_file(path, working_list(what).dump(4, ' ', true));
    } catch (const std::exception& e) {
        return failure("exportFrom", e);
    }
    return nullptr;
}

Json ApiTarvex::addServer(const Json& params) {
    const Json server = params.is_object() ? params.value("serverObject", Json()) : Json();
    const std::string prikey = text_of(server, "prikey");
    if (!prikey.empty()) {
        std::string path;
        try {
            path = key_file_path(prikey);
        } catch (const PathRefused& e) {
            return errinfo(e.what());
        }
        if (!std::filesystem::exists(path))
            return errinfo("Private key file not found: " + prikey);
    }
    Json request{{"what", "servers"}, {"items", Json::array({server})}};
    if (params.is_object() && params.contains("credentials"))
        request["credentials"] = params["credentials"];
    const Json result = importTo(request);
    if (has_errinfo(result))
        return result;
    return userSession();
}

Json ApiTarvex::addTask(const Json& params) {
    const Json result = importTo(Json{{"what", "tasks"}, {"items", Json::array({params})}});
    if (!has_errinfo(result) && result.is_object()) {
        auto pipelines = result.find("pipelines");
        // The answer to a new task may carry pipelines too; a missing or empty list leaves the
        // session's pipelines alone.
        if (pipelines != result.end() && pipelines->is_array() && !pipelines->empty()) {
            std::lock_guard lock(mutex_);
            userSession_["pipelines"] = *pipelines;
        }
    }
    return result;
}

Json ApiTarvex::addPipeline(const Json& params) {
    return importTo(Json{{"what", "pipelines"}, {"items", Json::array({params})}});
}

// Unlike importTo, this lets the exception for a silent service pass to the caller. A missing key
// is sent as null, and the list is swapped only after an answer without errinfo.
Json ApiTarvex::delete_item(const std::string& what, const Json& params) {
    if (!has_permission("writable"))
        return errinfo("Writable access denied");
    const Json key = params.is_object() ? params.value("key", Json()) : Json();
    const Json reply = callServerApiDelete("/user/" + what, Json{{"key", key}}, cloud_caller());
    if (reply.is_null())
        throw std::runtime_error(kNoAnswer);
    if (has_errinfo(reply))
        return reply;
    auto answered = reply.is_object() ? reply.find(what) : reply.end();
    std::lock_guard lock(mutex_);
    userSession_[what] =
        (reply.is_object() && answered != reply.end() && answered->is_array()) ? *answered : Json::array();
    return reply;
}

Json ApiTarvex::deleteServer(const Json& params) {
    const Json reply = delete_item("servers", params);
    if (has_errinfo(reply))
        return reply;
    adopt_credentials(credentials_in_force(params, session_team()));
    saveTeamDataToServer(team_data_record(), true);
    return userSession();
}

Json ApiTarvex::deleteTask(const Json& params) {
    return delete_item("tasks", params);
}

Json ApiTarvex::deletePipeline(const Json& params) {
    return delete_item("pipelines", params);
}

void ApiTarvex::saveTeamDataToServer(const Json& data, bool needVerify) {
    Json sites;
    std::string team0;
    {
        // Works on a copy of the sites, because the loop below makes remote writes and cloud calls
        // that must not run under the lock.
        std::lock_guard lock(mutex_);
        auto it = userSession_.find("sites");
        sites = (it != userSession_.end() && it->is_array()) ? *it : Json::array();
        team0 = text_of(userSession_, "team0");
    }
    std::set<std::string> team_servers;
    if (data.is_object() && data.contains("servers") && data["servers"].is_array()) {
        for (const Json& server : data["servers"])
            team_servers.insert(text_of(server, "key"));
    }
    const std::string text = data.dump();
    for (const Json& site : sites) {
        const std::string target = text_of(site, "target");
        // Only a literal true counts as verified; a missing value or the string "true" skips the
        // site.
        if (target.empty() || !site.is_object() || site.value("verified", Json()) != Json(true) ||
            !team_servers.count(target))
            continue;
        const std::string tbh = text_of(site, "tbh");
        // The team id names the file: it must not lead out of the folder.
        if (is_bare_name(team0)) {
            // The same per-host mutex guards set_credentials, so writes to one web host take
            // turns. It is released before the verify call.
            const std::shared_ptr<std::mutex> writes = web_host_write_mutex(tbh);
            std::lock_guard lock(*writes);
            const Json saved = save_server_file(target, ".tarvex/teams/" + team0 + ".json", text);
            if (has_errinfo(saved))
                TX_LOG_ERROR("Team data not saved", tbh, target, text_of(saved, "errinfo"));
        }
        if (!needVerify)
            continue;
        const Json reply = callServerApiPost("/user/webhost/verify", Json{{"tbh", site.value("tbh", Json())}},
                                             cloud_caller());
        if (!has_errinfo(reply))
            continue;
        // The session may have changed during the cloud call, so the sites are looked up afresh
        // and matched by `tbh`, not by position. A site marked false here is passed over by later
        // saves until its record says true again.
        std::lock_guard lock(mutex_);
        auto current = userSession_.find("sites");
        if (current == userSession_.end() || !current->is_array())
            continue;
        for (Json& record : *current) {
            if (record.is_object() && text_of(record, "tbh") == tbh)
                record["verified"] = false;
        }
    }
}

}  // namespace tarvex
