#include "apis/api_docker_manager.h"

#include "scheduler/schedule_log.h"
#include "scheduler/scheduler.h"
#include "tools/tools.h"

namespace tarvex {
namespace {

std::optional<std::string> optional_text(const Json& params, const char* key) {
    if (!params.is_object())
        return std::nullopt;
    auto it = params.find(key);
    if (it == params.end() || it->is_null())
        return std::nullopt;
    std::string text = it->is_string() ? it->get<std::string>() : it->dump();
    if (text.empty())
        return std::nullopt;
    return text;
}

// A page number or size as numbers (API calls) or texts (query strings):
// absent, empty, the number 0 or not a number give `fallback`; the text "0"
// stays 0.
long long page_value(const Json& params, const char* key, long long fallback) {
    if (!params.is_object() || !params.contains(key))
        return fallback;
    const Json& value = params[key];
    const std::optional<long long> n = intget(value);
    if (!n)
        return fallback;
    if (*n == 0 && value.is_number())
        return fallback;
    return *n;
}

}  // namespace

const OperationTable& ApiDockerManager::class_operations() {
    static const OperationTable table =
        extend_operations(ApiSftp::class_operations(),
                          {{"execQueryScheduleLogs",
                            bind_operation<ApiDockerManager, &ApiDockerManager::execQueryScheduleLogs>()}});
    return table;
}

Json ApiDockerManager::execQueryScheduleLogs(const Json& params) {
    if (scheduler_tbh().empty())
        loadScheduleConfigAndInit(false);
    const std::string tbh = scheduler_tbh();
    const long long page = std::max(1LL, page_value(params, "page", 1));
    const long long pageSize = page_value(params, "pageSize", 10);
    Json result = ScheduleLog().query(tbh, optional_text(params, "sch"), optional_text(params, "qrytxt"),
                                      page, pageSize);
    result["schs"] = schedule_items();
    return result;
}

}  // namespace tarvex
