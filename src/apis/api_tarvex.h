#pragma once

#include "apis/api_oauth.h"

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

    Json listFolder() const;
    Json listExclude() const;

  protected:
    void attach_credentials_locked(const Json& credentials, const std::string& team_id);
    // The local credentials merged with the params' `credentials`.
    static Json credentials_in_force(const Json& params);

    Json listFolder_ = Json::array();
    Json listExclude_ = Json::array();
};

}  // namespace tarvex
