/*
 * Answers three routes with JSON, reporting failures as a record with errinfo. The two signed
 * routes start with checkSignature(), whose result is either such a record, returned as it is, or
 * what the route goes on with; the log link instead looks its signature up in noti_cache() and
 * reads the row from ScheduleLog.
 */
#include "scheduler/schedule_routes.h"

#include "apis/api_scheduler.h"
#include "consts/consts.h"
#include "scheduler/notification_links.h"
#include "scheduler/schedule_log.h"
#include "scheduler/scheduler.h"
#include "server/client_identity.h"
#include "server/request_rate_store.h"
#include "server/signature_checker.h"
#include "tools/tools.h"

namespace tarvex {
namespace {

using Json = nlohmann::ordered_json;

HttpReply json_reply(const Json& record) {
    return HttpReply::json(record.dump());
}

}  // namespace

HttpReply checkWebhost(const HttpRequest& request, const ServerOptions& options) {
    Json checked = checkSignature(request, options);
    if (checked.contains("errinfo"))
        return json_reply(checked);
    loadScheduleConfigAndInit(true);
    return json_reply(Json{{"data", "ok"}});
}

HttpReply getScheduleLogs(const HttpRequest& request, const ServerOptions& options) {
    Json params = checkSignature(request, options);
    if (params.contains("errinfo"))
        return json_reply(params);
    const std::string tid = query_value(request, "tid");
    auto api = scheduler_for_team(tid);
    if (!api) {
        // Only requests for an unknown team are counted here, by client address and path. A false
        // from rate_limit() means too many; with IS_DEBUG set it is not called at all.
        if (!IS_DEBUG && !request_rate_store().rate_limit(client_address(request, options) + request.path))
            return json_reply(Json{{"errinfo", "Too many requests4."}});
        return json_reply(Json{{"errinfo", "Invalid team."}});
    }
    return json_reply(api->execQueryScheduleLogs(params));
}

HttpReply getScheduleLogByLink(const std::string& msg) {
    const Json not_found = {{"errinfo", "Not found"}};
    const std::optional<Json> mid = noti_cache().find(msg);
    if (!mid)
        return json_reply(not_found);
    const std::optional<long long> id = intget(*mid);
    // An id that intget() cannot read, or 0, gets the same answer as an unknown link or a row
    // deleted since.
    if (!id || *id == 0)
        return json_reply(not_found);
    std::optional<Json> row = ScheduleLog().row(*id);
    if (!row)
        return json_reply(not_found);
    (*row)["tsText"] = getDatetimeStrFromTimestamp(static_cast<double>(row->value("ts", 0LL)));
    return json_reply(*row);
}

}  // namespace tarvex
