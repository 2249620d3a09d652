#include "apis/api_tarvex.h"
#include "apis/server_entry.h"

namespace tarvex {

Json ApiTarvex::importTo(const Json& params) {
    if (!has_permission("writable"))
        return errinfo("Writable access denied");
    const std::string what = text_of(params, "what");
    if (what != "servers" && what != "tasks" && what != "pipelines" && what != "folders" &&
        what != "excludes")
        return errinfo("Invalid operation");
    auto items = params.find("items");
    if (items == params.end() || !items->is_array())
        return Json::object();
    const Json reply = callServerApiPost("/user/" + what, Json{{what, *items}}, cloud_caller());
    if (reply.is_null())
        return errinfo("The account service did not answer");
    if (has_errinfo(reply))
        return reply;
    auto answered = reply.is_object() ? reply.find(what) : reply.end();
    Json list =
        (reply.is_object() && answered != reply.end() && answered->is_array()) ? *answered : Json::array();
    std::lock_guard lock(mutex_);
    if (what == "folders")
        listFolder_ = std::move(list);
    else if (what == "excludes")
        listExclude_ = std::move(list);
    else
        userSession_[what] = std::move(list);
    return reply;
}

}  // namespace tarvex
