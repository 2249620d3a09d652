#include "apis/api_over_http.h"

#include "apis/server_entry.h"
#include "scheduler/schedule_log.h"
#include "scheduler/scheduler.h"
#include "tools/cloud_client.h"

namespace tarvex {

const OperationTable& ApiOverHttp::class_operations() {
    static const OperationTable table = extend_operations(
        ApiDockerManager::class_operations(),
        {{"deleteScheduleLogOne", bind_operation<ApiOverHttp, &ApiOverHttp::deleteScheduleLogOne>()},
         {"deleteScheduleLogs", bind_operation<ApiOverHttp, &ApiOverHttp::deleteScheduleLogs>()}});
    return table;
}

TokenConfirmation::Outcome ApiOverHttp::ask_service_about_token() {
    const std::string team = session_team();
    const Json reply = callServerApiPost("/user/test", Json::object(), cloud_caller());
    if (!reply.is_object() || reply.empty())
        return TokenConfirmation::Outcome::kUnanswered;
    if (has_errinfo(reply))
        return TokenConfirmation::Outcome::kRefused;
    auto team0 = reply.find("team0");
    const std::string answered =
        team0 == reply.end() ? "" : (team0->is_string() ? team0->get<std::string>() : team0->dump());
    if (!team.empty() && answered != team)
        return TokenConfirmation::Outcome::kRefused;
    return TokenConfirmation::Outcome::kConfirmed;
}

void ApiOverHttp::end_client() {
    socketConnections().close_all();
    close_sessions();
}

Json ApiOverHttp::deleteScheduleLogOne(const Json& params) {
    const std::optional<ScheduleLog::Team> team = log_team();
    if (team && !has_permission("writable"))
        return errinfo("Writable access denied");
    if (params.is_object() && params.contains("key"))
        ScheduleLog().delete_one(params["key"], team);
    return Json::object();
}

Json ApiOverHttp::deleteScheduleLogs(const Json& params) {
    const std::optional<ScheduleLog::Team> team = log_team();
    if (team && !has_permission("writable"))
        return errinfo("Writable access denied");
    const Json keys = params.is_object() ? params.value("keys", Json()) : Json();
    if (keys.is_array()) {
        ScheduleLog log;
        for (const auto& key : keys)
            log.delete_one(key, team);
        return Json{{"number", keys.size()}};
    }
    if (!scheduler_tbh().empty() && keys == "__ALL__")
        return Json{{"number", ScheduleLog().delete_all(team)}};
    return Json{{"number", 0}};
}

}  // namespace tarvex
