#include "apis/api_workspace.h"

#include <chrono>
#include <exception>
#include <optional>

#include "apis/find_by_key.h"
#include "apis/server_entry.h"
#include "apis/task_execution.h"
#include "apis/transfer_root.h"
#include "sshutils/terminal_client.h"
#include "sshutils/workspace_client.h"
#include "tools/log.h"
#include "tools/tools.h"

namespace tarvex {
namespace {

constexpr double kPipelinePause = 0.5;  // seconds before each task and between tests

const char* const kBusyText = "Other tasks are currently running.";
const char* const kNoTerminalRightText =
    "This task is designated as interactive; however, you lack the permission to interact with terminals. "
    "It will still execute, but you will be unable to interact with it.";

// A string comes back without quotes, anything else as its JSON text, so the number 7 becomes "7".
std::string name_text(const Json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// The merged steps.
ApiWorkspace::PipelinePlan pipeline_plan(const Json& steps) {
    ApiWorkspace::PipelinePlan plan;
    // Order is kept: a merged step with target "a" and tasks ["x", 2] becomes the pair ("a", {"x",
    // "2"}). A step that lacks either field makes at() throw.
    for (const Json& step : merge_steps(steps)) {
        std::vector<std::string> tasks;
        for (const Json& task : step.at("tasks"))
            tasks.push_back(name_text(task));
        plan.emplace_back(name_text(step.at("target")), std::move(tasks));
    }
    return plan;
}

}  // namespace

ApiWorkspace::~ApiWorkspace() {
    // This body runs before ~ApiTerminal, so the workspace clients are retired while the streams
    // and the owner in the base class still exist.
    closeCombConnections(nullptr);
}

const OperationTable& ApiWorkspace::class_operations() {
    // Starts from ApiTerminal's table, which starts from ApiTarvex's in turn, so a look-up here
    // covers the whole chain.
    static const OperationTable table = extend_operations(
        ApiTerminal::class_operations(),
        {
            {"closeCombConnections", bind_operation<ApiWorkspace, &ApiWorkspace::closeCombConnections>()},
            {"resizeAllCombChannel", bind_operation<ApiWorkspace, &ApiWorkspace::resizeAllCombChannel>()},
            {"sendCombinedInput", bind_operation<ApiWorkspace, &ApiWorkspace::sendCombinedInput>()},
            {"testIfTaskCanRunOnServer",
             bind_operation<ApiWorkspace, &ApiWorkspace::testIfTaskCanRunOnServer>()},
            {"testIfPipelineCanRun", bind_operation<ApiWorkspace, &ApiWorkspace::testIfPipelineCanRun>()},
            {"runTaskInTerminal", bind_operation<ApiWorkspace, &ApiWorkspace::runTaskInTerminal>()},
            {"callTask", bind_operation<ApiWorkspace, &ApiWorkspace::callTask>()},
            {"callPipeline", bind_operation<ApiWorkspace, &ApiWorkspace::callPipeline>()},
        });
    return table;
}

std::shared_ptr<WebSocketSSHClient> ApiWorkspace::make_comb_client(const std::string& serverKey,
                                                                   const Json& server) {
    ServerLogin login = login_of(server);
    return SSHClient::create<WorkspaceClient>(login.connection, login.password, login.private_key,
                                              login.passphrase, serverKey, client_owner(), "workspace",
                                              login.startup);
}

Json ApiWorkspace::createCombConnection(const std::string& serverKey) {
    const Json session = userSession();
    const Json* server = find_server(session, serverKey);
    if (!server)
        return errinfo("Server not found");
    std::uint64_t epoch;
    {
        std::unique_lock lock(combinedMutex_);
        // Remembered before the wait and before connecting, so a close at any later moment shows
        // as a difference: an attempt begun in epoch 4 finds 5 after one close.
        epoch = epoch_;
        // One connection per server: a call meeting an attempt under way
        // takes its outcome.
        combinedChanged_.wait(lock, [&] { return !connecting_.contains(serverKey); });
        if (epoch_ != epoch)
            return nullptr;  // the workspace closed meanwhile
        // A waiter whose predecessor succeeded ends here. After a failed attempt there is no
        // entry, so the waiter goes on and connects by itself.
        if (find_by_key(combinedConnections_, serverKey) != combinedConnections_.end())
            return nullptr;
        // Claims the server for this thread. Both the failure and the success path must erase the
        // key and then notify, or callers waiting above would sleep on.
        connecting_.insert(serverKey);
    }

    TX_LOG_INFO("createCombConnection", serverKey);
    std::shared_ptr<WebSocketSSHClient> client;
    try {
        client = make_comb_client(serverKey, *server);
    } catch (const std::exception& e) {
        {
            std::lock_guard lock(combinedMutex_);
            connecting_.erase(serverKey);
        }
        combinedChanged_.notify_all();
        TX_REPORT_FAILURE("createCombConnection", e, "createCombConnection", serverKey);
        return errinfo(e.what());
    }

    bool closed_meanwhile;
    {
        std::lock_guard lock(combinedMutex_);
        connecting_.erase(serverKey);
        // Compared and registered under one lock: a close either came earlier and changed the
        // epoch, or comes later and finds this connection in the registry.
        closed_meanwhile = epoch_ != epoch;
        if (!closed_meanwhile)
            combinedConnections_.emplace_back(serverKey, client);
    }
    combinedChanged_.notify_all();
    // The client was never registered, so no other thread would retire it. The reply is null as
    // for a success, which is why callers look the connection up again instead of trusting the
    // reply.
    if (closed_meanwhile)
        client->retire();
    return nullptr;
}

Json ApiWorkspace::server_connection(const Json& params, const std::string& right, const std::string& refusal,
                                     std::shared_ptr<WebSocketSSHClient>& client) {
    // Checked before the target is used, so a refused call opens no connection.
    if (!has_permission(right))
        return errinfo(refusal);
    return open_combined_connection(text_of(params, "target"), client);
}

Json ApiWorkspace::closeCombConnections(const Json&) {
    std::vector<std::pair<std::string, std::shared_ptr<WebSocketSSHClient>>> closing;
    {
        std::lock_guard lock(combinedMutex_);
        // The swap empties the registry in one step; the clients are then retired from this
        // private list with the lock released.
        closing.swap(combinedConnections_);
        // Raised even when the registry was empty, since a connection may be opening or a pipeline
        // may be between two tasks.
        ++epoch_;
    }
    // Wakes paused pipelines as well as callers waiting for a connection attempt.
    combinedChanged_.notify_all();
    for (auto& [serverKey, client] : closing) {
        TX_LOG_INFO("closeCombConnections", serverKey);
        client->retire();
    }
    return nullptr;
}

void ApiWorkspace::close_sessions() {
    closeCombConnections(nullptr);
    // Called by name because this override replaces it; without the call the terminal tabs would
    // stay open.
    ApiTerminal::close_sessions();
}

void ApiWorkspace::resizeCombChannel(const std::string& serverKey, int width, int height) {
    if (auto client = combinedConnection(serverKey))
        client->resizeChannel(width, height);
}

Json ApiWorkspace::resizeAllCombChannel(const Json& params) {
    const auto size = terminal_size(params);
    if (!size)
        return nullptr;
    // A copy of the pointers lets the resizing run unlocked, and keeps each client alive if the
    // workspace closes meanwhile.
    std::vector<std::shared_ptr<WebSocketSSHClient>> clients;
    {
        std::lock_guard lock(combinedMutex_);
        for (const auto& entry : combinedConnections_)
            clients.push_back(entry.second);
    }
    for (const auto& client : clients)
        client->resizeChannel(size->first, size->second);
    return nullptr;
}

Json ApiWorkspace::sendCombinedInput(const Json& params) {
    // The channel is empty after a task that is not interactive, or whose user lacks the terminal
    // right; typed input is then dropped.
    const std::string serverKey = workspaceWorkingChannel();
    if (serverKey.empty() || !params.is_object())
        return nullptr;
    auto input = params.find("input");
    if (input == params.end() || !input->is_string())
        return nullptr;
    if (auto client = combinedConnection(serverKey))
        client->send_to_channel(input->get<std::string>(), true);
    return nullptr;
}

// Changes the input's target and the tab title together, so that both follow the same server key.
void ApiWorkspace::set_working_channel(WebSocketSSHClient& client, const std::string& serverKey) {
    setWorkspaceWorkingChannel(serverKey);
    client.updateWorkspaceTabTitle(serverKey);
}

Json ApiWorkspace::taskOnServer(const std::string& taskKey, const std::string& serverKey,
                                bool isCommandMode) {
    Json task;
    try {
        // Refused before any connection opens: nothing moves.
        task = transfer_task_in_place(getTaskObject(taskKey));
    } catch (const PathRefused& e) {
        return errinfo(e.what());
    }
    const bool existed = combinedConnection(serverKey) != nullptr;
    if (!existed) {
        Json created = createCombConnection(serverKey);
        if (created.is_object() && created.contains("errinfo"))
            return created;
    }
    std::shared_ptr<WebSocketSSHClient> client = combinedConnection(serverKey);
    if (!client)
        return nullptr;  // the workspace closed while the connection opened
    if (!client->running()) {
        const std::string message = client->message();
        if (!message.empty())
            client->onChannelString(colorizeText(serverKey, {}, "gray") + " " + colorizeText(message, "red"));
        return nullptr;
    }

    // A fresh connection's opening already printed a prompt.
    if (existed)
        client->send_to_channel("\n", false);
    const std::vector<std::string> commands = client_owner()->getTaskCommands(taskKey);
    const std::string interaction = text_of(task, "interaction");
    if (interaction == "interactive" || interaction == "terminal") {
        if (has_permission("terminal")) {
            set_working_channel(*client, serverKey);
        } else {
            client->onChannelString("\r\n\r\n" + colorizeText(kNoTerminalRightText, "yellow") + "\r\n\r\n");
            set_working_channel(*client, "");
        }
    } else {
        set_working_channel(*client, "");
    }
    return execTask(taskKey, task, commands, *client, true, isCommandMode);
}

std::optional<std::string> ApiWorkspace::busy_server(const PipelinePlan& plan) {
    // Stops at the first busy server. For a plan of ("a", {t1, t2}) and ("b", {t3}) it asks about
    // "a" twice and "b" once; a step without tasks is not asked about.
    for (const auto& [serverKey, tasks] : plan) {
        // The answer is per server; each task of a step asks it again, as
        // the server may turn busy in between.
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            if (!task_can_run(serverKey))
                return serverKey;
        }
    }
    return std::nullopt;
}

bool ApiWorkspace::task_can_run(const std::string& serverKey) {
    std::shared_ptr<WebSocketSSHClient> client = combinedConnection(serverKey);
    // No connection means nothing can be running; the task will open one.
    if (!client)
        return true;
    // A connection that was open and is lost holds no task any more: the
    // next task reconnects it. (One that never opened stays busy.)
    if (client->client() && !client->is_transport_alive())
        return true;
    return client->areAllTasksDone();
}

void ApiWorkspace::tell_busy(const std::string& serverKey) {
    if (auto client = combinedConnection(serverKey))
        client->onChannelString("\n" + colorizeText(kBusyText, "red"));
}

Json ApiWorkspace::testIfTaskCanRunOnServer(const Json& params) {
    // Only the registry is consulted, so a key without a connection gives true even if no such
    // server is configured.
    return task_can_run(text_of(params, "serverKey"));
}

Json ApiWorkspace::testIfPipelineCanRun(const Json& params) {
    // The negation turns "no busy server found" into true, which is also the answer for an empty
    // plan.
    return !busy_server(pipeline_plan(getPipelineSteps(text_of(params, "pipelineName"))));
}

Json ApiWorkspace::runTaskInTerminal(const Json& params) {
    // The task runs on the tab's own connection, so the workspace's busy test and working channel
    // play no part.
    std::shared_ptr<TerminalClient> tab = terminal(text_of(params, "uniqueKey"));
    if (!tab)
        return errinfo("Terminal not found");
    const std::string taskKey = text_of(params, "taskKey");
    const Json task = getTaskObject(taskKey);
    const std::vector<std::string> commands = client_owner()->getTaskCommands(taskKey);
    return execTask(taskKey, task, commands, *tab);
}

Json ApiWorkspace::callTask(const Json& params) {
    const bool commandMode = text_of(params, "runMode") == "command";
    const std::string serverKey = text_of(params, "serverKey");
    if (!task_can_run(serverKey)) {
        tell_busy(serverKey);
        // An object without errinfo: the refusal is told in the server's stream and not reported
        // as an error.
        return Json::object();
    }
    return taskOnServer(text_of(params, "taskKey"), serverKey, commandMode);
}

Json ApiWorkspace::callPipeline(const Json& params) {
    const std::string name = text_of(params, "pipelineName");
    const bool commandMode = text_of(params, "runMode") == "command";
    // Taken before the plan is built and tested, so a close during that time already stops the
    // first task.
    const std::uint64_t epoch = workspace_epoch();
    const auto plan = pipeline_plan(getPipelineSteps(name));
    // The whole plan is tested before anything runs, so a server found busy in the last step keeps
    // the first step from starting too.
    if (auto busy = busy_server(plan)) {
        tell_busy(*busy);
        return nullptr;
    }
    // Seconds since the epoch of the system clock, used only in the log line.
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    TX_LOG_INFO(now, "execPipeline", name);

    std::string result;
    for (const auto& [serverKey, tasks] : plan) {
        for (const std::string& task : tasks) {
            // A closed workspace has no stream to show the rest: stop here
            // rather than open connections nobody sees.
            if (!pause_unless_closed(kPipelinePause, epoch)) {
                TX_LOG_INFO("execPipeline stopped: workspace closed", name, task);
                return errinfo("The workspace was closed; the pipeline stopped before task " + task + ".");
            }
            // Text is appended, so tasks giving "a" and "b" return "ab". An errinfo record ends
            // the pipeline and replaces the text gathered so far; null adds nothing.
            Json done = taskOnServer(task, serverKey, commandMode);
            if (done.is_string())
                result += done.get<std::string>();
            else if (done.is_object() && done.contains("errinfo"))
                return done;
            // Lets this task finish before the next starts. It also returns when the workspace
            // closes, which the pause before the next task then reports.
            wait_for_server(serverKey, epoch);
        }
    }
    return result;
}

Json ApiWorkspace::open_combined_connection(const std::string& serverKey,
                                            std::shared_ptr<WebSocketSSHClient>& client) {
    client = combinedConnection(serverKey);
    if (!client) {
        Json made = createCombConnection(serverKey);
        if (has_errinfo(made))
            return made;
        // createCombConnection answers only with a status, so the client itself has to be fetched
        // from the registry.
        client = combinedConnection(serverKey);
    }
    // Still null when the workspace closed during the opening; unlike taskOnServer, this reports
    // it as an error.
    if (!client)
        return errinfo("SSH connection not found");
    return nullptr;
}

std::shared_ptr<WebSocketSSHClient> ApiWorkspace::combinedConnection(const std::string& serverKey) const {
    std::lock_guard lock(combinedMutex_);
    auto entry = find_by_key(combinedConnections_, serverKey);
    return entry == combinedConnections_.end() ? nullptr : entry->second;
}

std::size_t ApiWorkspace::combinedConnectionCount() const {
    std::lock_guard lock(combinedMutex_);
    // Connections still being opened are in connecting_ and do not count.
    return combinedConnections_.size();
}

std::uint64_t ApiWorkspace::workspace_epoch() const {
    std::lock_guard lock(combinedMutex_);
    // The counter is a plain integer, so even reading it needs the lock.
    return epoch_;
}

bool ApiWorkspace::pause_unless_closed(double seconds, std::uint64_t epoch) {
    // The condition is tested before sleeping and after each wake-up. A close that already
    // happened therefore returns false at once, while a notification about a finished connection
    // attempt does not cut the pause short.
    std::unique_lock lock(combinedMutex_);
    return !combinedChanged_.wait_for(lock, std::chrono::duration<double>(seconds),
                                      [&] { return epoch_ != epoch; });
}

void ApiWorkspace::wait_for_server(const std::string& serverKey, std::uint64_t epoch) {
    // The test comes before the pause, so a free server costs no delay. The connection is looked
    // up anew each round, because closing the workspace removes it from the registry.
    for (;;) {
        // A connection that is gone, dropped or without a shell shows no
        // more progress: the pipeline goes on. A tracked shell does not read
        // as free between sending a command and deciding on its answer, so
        // one free answer is final.
        std::shared_ptr<WebSocketSSHClient> client = combinedConnection(serverKey);
        if (!client || !client->running() || !client->isChannelActive() || client->areAllTasksDone())
            return;
        if (!pause_unless_closed(kPipelinePause, epoch))
            return;
    }
}

}  // namespace tarvex
