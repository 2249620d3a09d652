#include "apis/api_scheduler.h"

#include <ctime>
#include <filesystem>
#include <fstream>

#include "apis/served_teams.h"
#include "apis/server_entry.h"
#include "consts/consts.h"
#include "scheduler/notification_links.h"
#include "scheduler/schedule_log.h"
#include "scheduler/scheduler.h"
#include "scheduler/user_regex.h"
#include "sshutils/scheduler_client.h"
#include "tbhs/key_table.h"
#include "tools/cloud_client.h"
#include "tools/hmac.h"
#include "tools/log.h"
#include "tools/tools.h"

namespace tarvex {
namespace {

// Counted in bytes and without the dots: a result of 600 bytes becomes a message of 515.
constexpr std::size_t kMessageCut = 512;

bool nonempty_value(const Json& value) {
    if (value.is_null())
        return false;
    // For a string, empty() of the JSON value is false whatever the text, hence the extra test on
    // the text itself. Numbers and booleans count as values, even 0 and false.
    if (value.is_string() || value.is_array() || value.is_object())
        return !value.empty() && !(value.is_string() && value.get_ref<const std::string&>().empty());
    return true;
}

}  // namespace

ApiScheduler::~ApiScheduler() {
    // Connections stop calling command_finished before this object goes.
    closeCombConnections(nullptr);
}

std::string ApiScheduler::teamName() const {
    std::lock_guard lock(mutex_);
    return teamName_;
}

void ApiScheduler::set_team_name(std::string name) {
    std::lock_guard lock(mutex_);
    teamName_ = std::move(name);
}

std::string ApiScheduler::teamId() const {
    std::lock_guard lock(mutex_);
    return teamId_;
}

void ApiScheduler::set_team_id(std::string id) {
    std::lock_guard lock(mutex_);
    teamId_ = std::move(id);
}

std::optional<long long> ApiScheduler::log_id() const {
    std::lock_guard lock(mutex_);
    return log_id_;
}

void ApiScheduler::set_log_id(long long id) {
    std::lock_guard lock(mutex_);
    log_id_ = id;
}

Json ApiScheduler::reloadUserSession(const Json& params) {
    const std::string tid = teamId();
    Json record = Json::object();
    const std::filesystem::path path = team_data_file(tid);
    std::ifstream in(path);
    if (!path.empty() && in) {
        record = Json::parse(in);
        if (!record.is_object())
            throw std::runtime_error("team data file is not a record: " + path.string());
    }
    record["team0"] = tid;
    const Json credentials =
        params.is_object() && params.contains("credentials") ? params["credentials"] : Json::object();
    Json session = adopt_session_reply(record, credentials);
    std::lock_guard lock(mutex_);
    auto tname = record.find("tname");
    teamName_ = tname != record.end() && tname->is_string() ? tname->get<std::string>() : std::string();
    return session;
}

std::shared_ptr<WebSocketSSHClient> ApiScheduler::make_comb_client(const std::string& serverKey,
                                                                   const Json& server) {
    ServerLogin login = login_of(server);
    try {
        return SSHClient::create<SchedulerClient>(static_cast<CommandLogSink*>(this), login.connection,
                                                  login.password, login.private_key, login.passphrase,
                                                  serverKey, client_owner(), "workspace", login.startup);
    } catch (const std::exception& e) {
        TX_LOG_INFO("createCombConnection", serverKey, std::string(e.what()));
        throw;
    }
}

void ApiScheduler::command_finished(const std::string& result) {
    // Read once, so the row and the notification's `mid` stay the same even if a new run sets
    // log_id_ meanwhile.
    const std::optional<long long> id = log_id();
    if (!id)
        return;
    ScheduleLog log;
    const std::optional<Json> row = log.row(*id);
    if (!row)
        return;
    const std::string sch = row->value("sch", std::string());
    const Json item = getScheduleObject(sch);
    if (!item.is_object() || item.value("runMode", Json()) == "command")
        return;
    // The output is logged before the notification is decided, so missing recipients or a pattern
    // that doesn't match never cost the log its text.
    log.append_out1(*id, result);
    const Json recipients = item.value("recipients", Json());
    if (!nonempty_value(recipients) || result.empty())
        return;
    const std::string regex = item.value("regex", std::string());
    // Matched against the full result, not the shortened message: a match at byte 2000 still
    // notifies, though the message won't show it.
    if (!regex.empty() && !regex_first_match(regex, result))
        return;
    std::string message = result.size() > kMessageCut ? result.substr(0, kMessageCut) + "..." : result;
    queue_notification(Json{{"recipients", recipients},
                            {"message", std::move(message)},
                            {"mid", *id},
                            {"title", sch},
                            {"tbh", row->value("tbh", Json())}});
}

Json ApiScheduler::sendNotification(const Json& params) {
    return send_notification(params);
}

// Signed as the web host's routes are (HMAC-SHA256 of nonce + ts under this
// host's key, from WEBHOST_CONFIG); the signature is remembered as the link
// to the run's row before the request goes out.
Json ApiScheduler::send_notification(const Json& params) {
    if (!params.is_object())
        return nullptr;
    auto entry = tbhs().webhost_entry();
    if (!entry)
        return nullptr;
    const std::optional<std::string> key = tbhs().key_for(entry->origin);
    const Json recipients = params.value("recipients", Json());
    const Json message = params.value("message", Json());
    if (!key || !nonempty_value(recipients) || !nonempty_value(message))
        return nullptr;
    const std::string ts = std::to_string(static_cast<long long>(std::time(nullptr)));
    const std::string nonce = getRandomString(8);
    const std::string signature = hmac_sha256_hex(*key, nonce + ts);
    Json mid = params.value("mid", Json());
    // A notification without a `mid` is remembered under "0", so the signature has an entry either
    // way.
    noti_cache().remember(signature, mid.is_null() ? Json("0") : mid);
    Json body = {{"sig", signature}};
    for (auto& [name, value] : params.items())
        body[name] = value;
    // Nonce and timestamp travel beside the signature, since both are part of the signed text.
    return send_post_request(
        TARVEX_HOST + API_ROOT + "/notification", body,
        HttpHeaders{{"nonce", nonce}, {"timestamp", ts}, {"signature", signature}, {"tbh", entry->origin}});
}

}  // namespace tarvex
