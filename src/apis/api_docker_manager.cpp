#include "apis/api_docker_manager.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "apis/server_entry.h"
#include "consts/consts.h"
#include "scheduler/schedule_log.h"
#include "scheduler/scheduler.h"
#include "sshutils/docker_tree.h"
#include "sshutils/websocket_ssh_client.h"
#include "tools/log.h"
#include "tools/tools.h"

namespace tarvex {
namespace {

// Null, absent and empty all give no value, so an empty filter counts as no filter. Values that
// are not text are taken as their JSON form: the number 5 becomes "5".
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

// `command` of a prefix setter: null stays null, any other value is taken
// as text.
std::optional<std::string> prefix_of(const Json& params) {
    // Unlike optional_text, this keeps an empty text, because an empty prefix and no prefix are
    // two different settings for the client.
    if (!params.is_object())
        return std::nullopt;
    auto it = params.find("command");
    if (it == params.end() || it->is_null())
        return std::nullopt;
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// True when `command` is a line of the server's Docker menus, with the
// prefixes found there (looked for first when not known yet).
bool is_menu_command_of(SSHClient& client, const std::string& command) {
    if (!client.dockerCommandPrefix())
        client.dockerCheckEnv();
    const std::optional<std::string> P = client.dockerCommandPrefix();
    if (!P)
        return false;
    const auto matches = [&] {
        return docker_tree::is_menu_command(command, *P, *P + client.dockerComposePrefix().value_or(""));
    };
    if (matches())
        return true;
    if (!client.dockerComposePrefix().value_or("").empty())
        return false;
    client.dockerComposeCheckEnv();
    return matches();
}

}  // namespace

const OperationTable& ApiDockerManager::class_operations() {
    // Built on the first call and shared afterwards; C++ makes that first initialization
    // thread-safe, which matters as operations run on their callers' threads.
    static const OperationTable table = extend_operations(
        ApiSftp::class_operations(),
        {
            {"execQueryScheduleLogs",
             bind_operation<ApiDockerManager, &ApiDockerManager::execQueryScheduleLogs>()},
            {"dockerGetWholeTree", bind_operation<ApiDockerManager, &ApiDockerManager::dockerGetWholeTree>()},
            {"dockerGetTreeNode", bind_operation<ApiDockerManager, &ApiDockerManager::dockerGetTreeNode>()},
            {"dockerExecCommand", bind_operation<ApiDockerManager, &ApiDockerManager::dockerExecCommand>()},
            {"dockerSetDockerCommand",
             bind_operation<ApiDockerManager, &ApiDockerManager::dockerSetDockerCommand>()},
            {"dockerSetComposeCommand",
             bind_operation<ApiDockerManager, &ApiDockerManager::dockerSetComposeCommand>()},
        });
    return table;
}

Json ApiDockerManager::execQueryScheduleLogs(const Json& params) {
    if (scheduler_tbh().empty())
        loadScheduleConfigAndInit(false);
    const std::string tbh = scheduler_tbh();
    const long long page = std::max(1LL, page_value(params, "page", 1));
    const long long pageSize = page_value(params, "pageSize", 10);
    const std::optional<ScheduleLog::Team> team = log_team();
    Json result = ScheduleLog().query(tbh, optional_text(params, "sch"), optional_text(params, "qrytxt"),
                                      page, pageSize, team);
    Json items = Json::array();
    for (const Json& item : schedule_items())
        if (!team || (item.is_object() && text_of(item, "tid") == team->tid))
            items.push_back(item);
    result["schs"] = std::move(items);
    return result;
}

std::optional<ScheduleLog::Team> ApiDockerManager::log_team() const {
    if (!IS_WEB_HOST)
        return std::nullopt;
    ScheduleLog::Team team{session_team(), {}};
    for (const Json& item : schedule_items())
        if (item.is_object() && text_of(item, "tid") == team.tid)
            team.items.push_back(text_of(item, "title"));
    return team;
}

namespace {
// Also sets the shortest wait for a command: two idle readings in a row lie at least 100 ms apart.
constexpr std::chrono::milliseconds kCommandPoll{100};
constexpr std::chrono::seconds kDefaultCommandLimit{60};
// After an interrupt, how long the shell may take to come back.
constexpr std::chrono::seconds kInterruptGrace{5};
constexpr std::chrono::milliseconds kInterruptSettle{500};
}  // namespace

// Reads the environment at each call. The whole text must be a number above zero: "1.5" gives 1500
// ms, while "60s", "0", "-5" and an empty text fall back to the default.
std::chrono::milliseconds ApiDockerManager::command_limit() {
    if (const char* text = std::getenv("TARVEX_DOCKER_COMMAND_LIMIT")) {
        char* end = nullptr;
        const double seconds = std::strtod(text, &end);
        if (end != text && *end == '\0' && seconds > 0)
            return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    }
    return kDefaultCommandLimit;
}

Json ApiDockerManager::docker_client(const Json& params, std::shared_ptr<WebSocketSSHClient>& client) {
    return server_connection(params, "docker", "Docker access denied", client);
}

Json ApiDockerManager::dockerGetWholeTree(const Json& params) {
    std::shared_ptr<WebSocketSSHClient> client;
    if (Json refused = docker_client(params, client); !refused.is_null())
        return refused;
    return client->dockerGetWholeTree();
}

Json ApiDockerManager::dockerGetTreeNode(const Json& params) {
    std::shared_ptr<WebSocketSSHClient> client;
    if (Json refused = docker_client(params, client); !refused.is_null())
        return refused;
    // Only the end of the key picks the group, so whatever stands before the suffix is ignored:
    // "a_docker_images" lists the images.
    const std::string nodeKey = text_of(params, "nodeKey");
    if (nodeKey.ends_with("_docker_containers"))
        return client->dockerGetContainers();
    if (nodeKey.ends_with("_docker_images"))
        return client->dockerGetImages();
    if (nodeKey.ends_with("_docker_composes"))
        return client->dockerGetComposes();
    return errinfo("Invalid node");
}

Json ApiDockerManager::dockerExecCommand(const Json& params) {
    std::shared_ptr<WebSocketSSHClient> client;
    if (Json refused = docker_client(params, client); !refused.is_null())
        return refused;
    const std::string target = text_of(params, "target");
    const bool may_type = has_permission("terminal");
    const std::string command = text_of(params, "command");
    // The Docker right alone runs what the tree's menus offer, with the
    // prefixes found on the server; any other line is typing in a shell.
    if (!may_type && !is_menu_command_of(*client, command))
        return errinfo("Terminal access denied");
    if (may_type) {
        setWorkspaceWorkingChannel(target);
        client->updateWorkspaceTabTitle(target);
    }
    bool output = false;
    if (params.is_object()) {
        auto it = params.find("output");
        output = it != params.end() && it->is_boolean() && it->get<bool>();
    }
    execTask("docker", Json{{"name", "docker"}}, {command}, *client, output, false);

    // Done once the shell is found idle twice in a row: for a moment between
    // sending a command and its echo the shell reads as free.
    using Clock = std::chrono::steady_clock;
    const auto limit = may_type ? std::optional<Clock::time_point>() : Clock::now() + command_limit();
    bool seen_done = false;
    while (client->isChannelActive()) {
        const bool done = client->areAllTasksDone();
        if (done && seen_done)
            break;
        seen_done = done;
        if (limit && Clock::now() >= *limit) {
            // Without the terminal right nobody can stop the command from the
            // workspace: it is interrupted here, its output so far stays.
            client->send_to_channel("\x03", true);
            // The shell's status is decided on its output, and the
            // interrupt's echo may come before the command has gone: a line
            // feed brings a fresh prompt to decide on.
            std::this_thread::sleep_for(kInterruptSettle);
            client->send_to_channel("\n", true);
            const auto grace = Clock::now() + kInterruptGrace;
            while (client->isChannelActive() && !client->areAllTasksDone() && Clock::now() < grace)
                std::this_thread::sleep_for(kCommandPoll);
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(command_limit()).count();
            client->onChannelString("\r\n" +
                                    colorizeText("The command was stopped after " + std::to_string(seconds) +
                                                     " s: without the terminal right it cannot be stopped "
                                                     "from the workspace.",
                                                 "yellow") +
                                    "\r\n");
            TX_LOG_INFO("dockerExecCommand cut", target, command);
            break;
        }
        std::this_thread::sleep_for(kCommandPoll);
    }
    return nullptr;
}

Json ApiDockerManager::dockerSetDockerCommand(const Json& params) {
    std::shared_ptr<WebSocketSSHClient> client;
    if (Json refused = docker_client(params, client); !refused.is_null())
        return refused;
    // A prefix is free text that starts every menu command line.
    if (!has_permission("terminal"))
        return errinfo("Terminal access denied");
    client->setDockerCommandPrefix(prefix_of(params));
    return nullptr;
}

Json ApiDockerManager::dockerSetComposeCommand(const Json& params) {
    std::shared_ptr<WebSocketSSHClient> client;
    if (Json refused = docker_client(params, client); !refused.is_null())
        return refused;
    // A prefix is free text that starts every menu command line.
    if (!has_permission("terminal"))
        return errinfo("Terminal access denied");
    client->setDockerComposePrefix(prefix_of(params));
    return nullptr;
}

}  // namespace tarvex
