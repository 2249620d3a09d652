#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apis/api_base.h"

namespace tarvex {

// Reading params records and the session's server entries, shared by the API
// classes that open connections. Pure functions; any thread.

// `{"errinfo": text}`.
Json errinfo(const std::string& text);

// The field as text: a string as it is, another value as JSON, nothing (a
// missing field, null, or `params` not an object) as "".
std::string text_of(const Json& params, const char* key);

// The `cols` and `rows` of a resize message, when both are sane sizes.
std::optional<std::pair<int, int>> terminal_size(const Json& params);

// The first entry of the session's `servers` whose `key` is `serverKey`;
// null when there is none.
const Json* find_server(const Json& session, const std::string& serverKey);

// What an SSHClient is built from: the entry's connection string, its
// credentials (non-empty texts only) and its start-up task names. The
// connection string throws std::invalid_argument when unusable.
struct ServerLogin {
    std::string connection;
    std::optional<std::string> password;
    std::optional<std::string> private_key;
    std::optional<std::string> passphrase;
    std::optional<std::vector<std::string>> startup;
};
ServerLogin server_login(const Json& server);

}  // namespace tarvex
