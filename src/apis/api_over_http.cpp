#include "apis/api_over_http.h"

#include "apis/server_entry.h"
#include "scheduler/schedule_log.h"
#include "scheduler/scheduler.h"

namespace tarvex {

const OperationTable& ApiOverHttp::class_operations() {
    static const OperationTable table = extend_operations(
        ApiDockerManager::class_operations(),
        {{"deleteScheduleLogOne", bind_operation<ApiOverHttp, &ApiOverHttp::deleteScheduleLogOne>()},
         {"deleteScheduleLogs", bind_operation<ApiOverHttp, &ApiOverHttp::deleteScheduleLogs>()}});
    return table;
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
