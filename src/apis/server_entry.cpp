/*
 * Turns loosely typed JSON, from API params and the session's server entries, into values for
 * opening connections. find_server picks an entry by key, and server_login reads that entry into a
 * ServerLogin through the small field readers. Those readers mostly treat a missing or mistyped
 * field as absent instead of throwing.
 */
#include "apis/server_entry.h"

#include "sshutils/ssh_connect.h"
#include "tools/tools.h"

namespace tarvex {
namespace {

std::optional<std::string> optional_text(const Json& server, const char* key) {
    auto it = server.find(key);
    if (it == server.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        return std::nullopt;
    return it->get<std::string>();
}

// A missing list and an empty one differ: without an array the result is nullopt, while `[]` gives
// an empty vector.
std::optional<std::vector<std::string>> startup_tasks(const Json& server) {
    auto it = server.find("tasks");
    if (it == server.end() || !it->is_array())
        return std::nullopt;
    std::vector<std::string> names;
    for (const Json& name : *it) {
        if (name.is_string())
            names.push_back(name.get<std::string>());
    }
    return names;
}

}  // namespace

Json errinfo(const std::string& text) {
    return Json{{"errinfo", text}};
}

std::string text_of(const Json& params, const char* key) {
    if (!params.is_object())
        return {};
    auto it = params.find(key);
    if (it == params.end() || it->is_null())
        return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

std::optional<std::pair<int, int>> terminal_size(const Json& params) {
    if (!params.is_object())
        return std::nullopt;
    const auto cols = intget(params.value("cols", Json()));
    const auto rows = intget(params.value("rows", Json()));
    // The range check comes before the casts, so both values fit an int.
    if (!cols || !rows || *cols <= 0 || *rows <= 0 || *cols > 10000 || *rows > 10000)
        return std::nullopt;
    return std::pair{static_cast<int>(*cols), static_cast<int>(*rows)};
}

// The pointer refers into `session`, so it is usable only while that record lives unchanged. Keys
// are compared as text: a numeric key 7 matches "7".
const Json* find_server(const Json& session, const std::string& serverKey) {
    auto servers = session.find("servers");
    if (servers == session.end() || !servers->is_array())
        return nullptr;
    for (const Json& entry : *servers) {
        if (entry.is_object() && text_of(entry, "key") == serverKey)
            return &entry;
    }
    return nullptr;
}

ServerLogin server_login(const Json& server) {
    ServerLogin login;
    login.connection = create_ssh_string(text_of(server, "address"), optional_text(server, "username"),
                                         nlohmann::json(server.value("port", Json())));
    login.password = optional_text(server, "password");
    login.private_key = optional_text(server, "prikey");
    login.passphrase = optional_text(server, "passphrase");
    login.startup = startup_tasks(server);
    return login;
}

}  // namespace tarvex
