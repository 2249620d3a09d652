#include "apis/api_terminal.h"

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "apis/find_by_key.h"
#include "apis/server_entry.h"
#include "apis/task_execution.h"
#include "apis/transfer_root.h"
#include "consts/consts.h"
#include "sshutils/terminal_client.h"
#include "tools/log.h"
#include "tools/tools.h"

namespace tarvex {

// Members are destroyed after this body, so the streams and the owner still exist while the
// clients are retired.
ApiTerminal::~ApiTerminal() {
    closeAllTerminals(nullptr);
}

const OperationTable& ApiTerminal::class_operations() {
    static const OperationTable table = extend_operations(
        ApiTarvex::class_operations(),
        {
            {"createTermConnection", bind_operation<ApiTerminal, &ApiTerminal::createTermConnection>()},
            {"closeTermConnection", bind_operation<ApiTerminal, &ApiTerminal::closeTermConnection>()},
            {"getTermConnectionState", bind_operation<ApiTerminal, &ApiTerminal::getTermConnectionState>()},
            {"closeAllTerminals", bind_operation<ApiTerminal, &ApiTerminal::closeAllTerminals>()},
            {"resizeTermChannel", bind_operation<ApiTerminal, &ApiTerminal::resizeTermChannel>()},
            {"sendTerminalInput", bind_operation<ApiTerminal, &ApiTerminal::sendTerminalInput>()},
        });
    return table;
}

Json ApiTerminal::createTermConnection(const Json& params) {
    if (!has_permission("terminal"))
        return errinfo("Terminal access denied");
    const Json session = userSession();
    auto servers = session.find("servers");
    if (servers == session.end() || !servers->is_array() || servers->empty())
        return errinfo("Session expired, please reload or re-open the app.");
    const std::string serverKey = text_of(params, "serverKey");
    const Json* server = find_server(session, serverKey);
    if (!server)
        return errinfo("Server not found");
    const std::string uniqueKey = text_of(params, "uniqueKey");
    {
        // A tab that is open, or still connecting, keeps its one connection.
        std::lock_guard lock(terminalsMutex_);
        if (find_by_key(terminalConnections_, uniqueKey) != terminalConnections_.end())
            return nullptr;
        if (!connecting_.emplace(uniqueKey, false).second)
            return nullptr;
    }

    std::shared_ptr<TerminalClient> client;
    try {
        ServerLogin login = login_of(*server);
        TX_LOG_INFO("createTermConnection", login.connection);
        client = SSHClient::create<TerminalClient>(login.connection, login.password, login.private_key,
                                                   login.passphrase, serverKey, client_owner(), uniqueKey,
                                                   login.startup);
    } catch (const std::exception& e) {
        {
            std::lock_guard lock(terminalsMutex_);
            connecting_.erase(uniqueKey);
        }
        TX_REPORT_FAILURE("createTermConnection", e, "createTermConnection");
        return errinfo(e.what());
    }

    bool closed_meanwhile;
    {
        std::lock_guard lock(terminalsMutex_);
        closed_meanwhile = connecting_[uniqueKey];
        connecting_.erase(uniqueKey);
        if (!closed_meanwhile)
            terminalConnections_.emplace_back(uniqueKey, client);
    }
    if (closed_meanwhile) {
        // The page closed the tab while it was connecting.
        drop_terminal(uniqueKey, *client);
        return nullptr;
    }

    if (!client->client()) {
        client->onChannelString(colorizeText(client->message(), "red"));
        return nullptr;
    }
    const std::string taskKey = text_of(params, "taskKey");
    if (!taskKey.empty()) {
        try {
            std::vector<std::string> commands = client_owner_.getTaskCommands(taskKey);
            execTask(taskKey, getTaskObject(taskKey), commands, *client);
        } catch (const std::exception& e) {
            TX_REPORT_FAILURE("createTermConnection", e, "createTermConnection");
            return errinfo(e.what());
        }
    }
    return nullptr;
}

Json ApiTerminal::closeTermConnection(const Json& params) {
    const std::string uniqueKey = text_of(params, "uniqueKey");
    std::shared_ptr<TerminalClient> client;
    {
        std::lock_guard lock(terminalsMutex_);
        // A key is in at most one of the two containers, and both are checked under the same lock
        // so that it cannot move from one to the other in between.
        auto connecting = connecting_.find(uniqueKey);
        if (connecting != connecting_.end())
            connecting->second = true;
        auto entry = find_by_key(terminalConnections_, uniqueKey);
        if (entry != terminalConnections_.end()) {
            // Moved out before the erase, so the client lives on and can be retired after the lock
            // is released.
            client = std::move(entry->second);
            terminalConnections_.erase(entry);
        }
    }
    if (client) {
        TX_LOG_INFO("closeTermConnection", uniqueKey);
        drop_terminal(uniqueKey, *client);
    }
    return nullptr;
}

Json ApiTerminal::getTermConnectionState(const Json& params) {
    const std::string uniqueKey = text_of(params, "uniqueKey");
    std::shared_ptr<TerminalClient> client;
    {
        std::lock_guard lock(terminalsMutex_);
        auto entry = find_by_key(terminalConnections_, uniqueKey);
        if (entry != terminalConnections_.end())
            client = entry->second;
    }
    if (!client)
        return Json{{"state", "none"}};
    if (client->client())
        return Json{{"state", "open"}};
    return Json{{"state", "failed"}, {"error", client->message()}};
}

void ApiTerminal::close_sessions() {
    closeAllTerminals(nullptr);
}

Json ApiTerminal::closeAllTerminals(const Json&) {
    for (;;) {
        std::string uniqueKey;
        std::shared_ptr<TerminalClient> client;
        {
            std::lock_guard lock(terminalsMutex_);
            // Repeated on every pass, because a new attempt may have begun while the lock was free
            // for retiring the previous client.
            for (auto& connecting : connecting_)
                connecting.second = true;
            if (terminalConnections_.empty())
                break;
            uniqueKey = std::move(terminalConnections_.back().first);
            client = std::move(terminalConnections_.back().second);
            terminalConnections_.pop_back();
        }
        if (client)
            drop_terminal(uniqueKey, *client);
    }
    return nullptr;
}

void ApiTerminal::drop_terminal(const std::string& uniqueKey, TerminalClient& client) {
    // The client's read loop may be blocked handing output to the tab's
    // stream while the page reads no more, and retire() waits for the read
    // loop: closing the stream first makes that send fail at once instead of
    // at the stream's stall limit.
    if (SocketConnections::Ptr stream = socketConnections().get(uniqueKey))
        stream->request_close();
    // Reached with or without a stream; a tab that has none is simply retired.
    client.retire();
}

Json ApiTerminal::resizeTermChannel(const Json& params) {
    // The shared pointer keeps the client alive through this call even if another thread closes
    // the tab now.
    std::shared_ptr<TerminalClient> client = terminal(text_of(params, "uniqueKey"));
    if (!client)
        return nullptr;
    if (const auto size = terminal_size(params))
        client->resizeChannel(size->first, size->second);
    return nullptr;
}

Json ApiTerminal::sendTerminalInput(const Json& params) {
    std::shared_ptr<TerminalClient> client = terminal(text_of(params, "uniqueKey"));
    if (!client || !params.is_object())
        return nullptr;
    auto input = params.find("input");
    if (input != params.end() && input->is_string())
        client->send_to_channel(input->get<std::string>(), true);
    return nullptr;
}

std::string ApiTerminal::execTask(const std::string& taskKey, const Json& taskObj,
                                  const std::vector<std::string>& taskCmds, SSHClient& client, bool output,
                                  bool isCommandMode) {
    Json task;
    try {
        task = transfer_task_in_place(taskObj);
    } catch (const PathRefused& e) {
        const std::string text = "\r\n" + colorizeText(e.what(), "red") + "\r\n";
        client.onChannelString(text);
        return text;
    }
    return tarvex::execTask(taskKey, task, taskCmds, client, output, isCommandMode, themeType());
}

ServerLogin ApiTerminal::login_of(const Json& server) const {
    ServerLogin login = server_login(server);
    if (!IS_WEB_HOST)
        return login;
    if (!login.password && !login.private_key)
        throw std::invalid_argument("No password or private key provided");
    if (login.private_key && !login.password) {
        const std::string path = key_file_path(*login.private_key);
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec))
            throw std::runtime_error("Private key file not found: " + *login.private_key);
        login.private_key = path;
    } else {
        login.private_key.reset();  // a password logs in first; the key is not read
    }
    return login;
}

Json ApiTerminal::transfer_task_in_place(const Json& taskObj) const {
    // Only transfers have a local side: other tasks neither make the work
    // folder nor need a team.
    if (!IS_WEB_HOST || !is_transfer_task(taskObj))
        return taskObj;
    return transfer_task_within(taskObj, TransferRoot::work_folder(session_team()));
}

std::string ApiTerminal::workspaceWorkingChannel() const {
    std::lock_guard lock(mutex_);
    return workspaceWorkingChannel_;
}

void ApiTerminal::setWorkspaceWorkingChannel(const std::string& serverKey) {
    std::lock_guard lock(mutex_);
    // An empty key is allowed: sendCombinedInput then drops what is typed.
    workspaceWorkingChannel_ = serverKey;
}

std::size_t ApiTerminal::terminalCount() const {
    std::lock_guard lock(terminalsMutex_);
    // Tabs that are still connecting are not counted.
    return terminalConnections_.size();
}

std::shared_ptr<TerminalClient> ApiTerminal::terminal(const std::string& uniqueKey) const {
    std::lock_guard lock(terminalsMutex_);
    auto entry = find_by_key(terminalConnections_, uniqueKey);
    return entry == terminalConnections_.end() ? nullptr : entry->second;
}

}  // namespace tarvex
