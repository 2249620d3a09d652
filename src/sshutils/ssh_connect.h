#pragma once

#include "sshutils/ssh_connection.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace tarvex {

// Connection strings, credentials and opening an authenticated connection.
// Any thread may call these; create_ssh_connection blocks for the network.

struct SshAddress {
    std::string host;
    int port = 22;
    std::string user;
};

// The login name of the local account (LOGNAME, USER, LNAME, USERNAME, then
// the password database).
std::string local_login_name();

// "ssh://user@host:port": the user defaults to the local login name, the port
// (a number or a text, written as given) to 22 when empty, zero or absent.
std::string create_ssh_string(const std::string& hostname, const std::optional<std::string>& username,
                              const nlohmann::json& port);

// Throws std::invalid_argument: "Invalid SSH connection string" without the
// "ssh://" prefix, or a text naming the fault for a bad port or host part.
SshAddress parse_ssh_connection_string(const std::string& text);

// The first existing default key file: ~/.ssh/id_rsa, id_dsa, id_ecdsa,
// id_ed25519; null when none exists.
std::optional<std::string> default_private_key();

// A leading "~/" (or a lone "~") replaced by the home folder.
std::string expand_home(const std::string& path);

// Either an open, authenticated connection or the text of why not.
struct ConnectResult {
    std::shared_ptr<SshConnection> connection;
    std::string error;
    // The server refused the password or key (not a network or key file
    // failure): the same login would only be refused again.
    bool login_refused = false;
};

// Opens and authenticates a connection: 10 s connect time-out, TCP_NODELAY,
// host key checked against ~/.ssh/known_hosts (a new host is added, a changed
// key refused). A password wins over a key file. The port is a number or a
// text; anything that does not convert is 22. Throws std::invalid_argument
// "No password or private key provided" when neither is given; every other
// failure comes back as ConnectResult::error (and goes to standard error).
ConnectResult create_ssh_connection(const std::string& hostname, const std::optional<std::string>& username,
                                    const nlohmann::json& port, const std::optional<std::string>& password,
                                    const std::optional<std::string>& private_key,
                                    const std::optional<std::string>& passphrase);

}  // namespace tarvex
