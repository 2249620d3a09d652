#pragma once

#include "apis/api_oauth.h"

#include <optional>
#include <string>

namespace tarvex {

// Adds the team session: the session record's look-ups and permissions, the
// working lists of project folders and exclusion lines, loading the session
// from the cloud service and attaching credentials. Threads as for ApiBase:
// every read or change of userSession_, listFolder_ and listExclude_ is made
// under the object's lock, which is never held across a cloud call; look-ups
// hand out copies.
class ApiTarvex : public ApiOauth {
  public:
    using ApiOauth::ApiOauth;

    const char* class_name() const override { return "ApiTarvex"; }
    const OperationTable& operations() const override { return class_operations(); }
    static const OperationTable& class_operations();

    // Operations.
    Json testApi(const Json& params);
    Json hasPermission(const Json& params);
    virtual Json reloadUserSession(const Json& params);
    Json switchToTeam(const Json& params);
    Json loadCredentials(const Json& params);
    Json gotoAccountDashboard(const Json& params);
    Json downloadNewVersion(const Json& params);
    Json callPromotion(const Json& params);
    // Team data editing, import and export (api_tarvex_import.cpp): each
    // change goes to the service, whose answer becomes the working list, and
    // is then copied to the team's web hosts.
    Json importTo(const Json& params);
    Json exportFrom(const Json& params);
    Json addServer(const Json& params);
    Json deleteServer(const Json& params);
    Json addTask(const Json& params);
    Json deleteTask(const Json& params);
    Json addPipeline(const Json& params);
    Json deletePipeline(const Json& params);
    // Credentials of this machine and of the team's web hosts
    // (api_tarvex_credentials.cpp).
    Json get_credentials(const Json& params);
    Json set_credentials(const Json& params);
    Json set_credential_for_server(const Json& params);

    // On a web host, a team-scoped operation of a client whose session team
    // it does not serve is refused; the desktop refuses nothing.
    Json refuse_operation(OperationScope scope) const override;

    // Internal members.
    bool has_permission(const std::string& name) const;
    Json getTaskObject(const std::string& name) const;
    Json getTaskCommands(const std::string& name) const;
    Json getPipelineObject(const std::string& name) const;
    Json getPipelineSteps(const std::string& name) const;
    // The team data record copied to web hosts: tname, servers, tasks,
    // pipelines, folders, excludes.
    Json team_data_record() const;
    // Copies each mapped credential into the session's server records;
    // returns (a copy of) the session record.
    Json attach_credential_for_server(const Json& credentials, const std::string& team_id);
    // Makes a cloud session reply the object's session (one step under the
    // lock) and returns the session record.
    Json adopt_session_reply(const Json& reply, const Json& credentials);
    // Writes `data` (a team data record) as the team file of every verified
    // web host of the session whose server is among data's servers; with
    // `needVerify`, asks the service to verify each and marks the ones it
    // refuses unverified. Outcomes of the writes are only logged.
    void saveTeamDataToServer(const Json& data, bool needVerify = false);

    // Where a server record's `prikey` is read: on a web host inside the
    // session team's key folder (TransferRoot::key_folder; throws
    // PathRefused outside it), on the desktop with "~" expanded.
    std::string key_file_path(const std::string& prikey) const;

    Json listFolder() const;
    Json listExclude() const;

  protected:
    // The window's native dialogs; objects without a window answer nothing.
    virtual std::optional<std::string> dialog_choose_file() { return std::nullopt; }
    virtual std::optional<std::string> dialog_choose_file_write() { return std::nullopt; }
    // A file below the SSH login's home on the server `target` that holds
    // secrets: {content} (the bytes), {} when it does not exist, or {errinfo}
    // for every other failure. Objects without remote files refuse.
    virtual Json read_server_file(const std::string& target, const std::string& path);
    // Writes such a file owner-only: {} or {errinfo}.
    virtual Json save_server_file(const std::string& target, const std::string& path,
                                  const std::string& content);

    void attach_credentials_locked(const Json& credentials, const std::string& team_id);
    // The local credentials merged with the params' `credentials`; on a web
    // host only team `team_id`'s part of both (team_credentials_in_force).
    static Json credentials_in_force(const Json& params, const std::string& team_id);
    // Attaches `credentials` for the session's team and makes them the
    // session's `credentials`; one step under the lock.
    void adopt_credentials(const Json& credentials);
    // The list of a list kind, copied under the lock.
    Json working_list(const std::string& what) const;
    // The site record of the session whose `tbh` is `tbh`, or null.
    Json find_site(const std::string& tbh) const;
    // The session's current team (`team0`), empty before sign-in.
    std::string session_team() const;
    // What a client may see of the local credentials `record`: all of it on
    // the desktop, only the session team's part in a web host.
    Json credentials_for_client(const Json& record) const;
    // The refusal of an import or export of the list kind `what` (without
    // the right "writable", or not a kind), or null.
    Json refuse_list_change(const std::string& what) const;
    // DELETE of one task, pipeline or server at the service; the answer's
    // list replaces the working list. Throws when the service is silent.
    Json delete_item(const std::string& what, const Json& params);

    Json listFolder_ = Json::array();
    Json listExclude_ = Json::array();
};

}  // namespace tarvex
