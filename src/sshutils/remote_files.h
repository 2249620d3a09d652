#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "sshutils/ssh_connection.h"

namespace tarvex {

// Remote file browsing and editing over SFTP: one level of a folder, opening
// a file, saving and creating files (optionally moved into place with sudo).
// Each call opens its own SFTP session on the connection and closes it.
// Results are records: the answer, or {errinfo}; an unexpected failure
// (lost connection, bad reply) is thrown as std::runtime_error.
//
// Threads: any; several calls may run on one connection at once.
namespace remote_files {

// The largest file open_file hands out, from the environment entry
// TARVEX_REMOTE_OPEN_LIMIT (bytes) when set, otherwise 32 MiB.
std::uint64_t open_limit();

// {fileList: nodes}, folders and regular files only, sorted by lower-cased
// name (equal names keep the server's order).
nlohmann::ordered_json list_folder(const std::shared_ptr<SshConnection>& conn, const std::string& folder,
                                   const std::string& serverKey);
// {content: Base64 of the bytes}; "Not a file" for a folder; files above
// open_limit() are refused.
nlohmann::ordered_json open_file(const std::shared_ptr<SshConnection>& conn, const std::string& path);
// Replaces the file's content through a temporary file beside it and a
// rename (or, with sudo, a temporary file in the home folder and
// "sudo mv"), so that a failure never leaves a half-written target.
nlohmann::ordered_json save_file(const std::shared_ptr<SshConnection>& conn, const std::string& path,
                                 const std::string& content, bool sudo);
// An empty new file; an existing one is left as it is and answered with
// "File exists".
nlohmann::ordered_json create_file(const std::shared_ptr<SshConnection>& conn, const std::string& path,
                                   bool sudo);

// The content of a file that holds secrets (credentials, team data), or
// nothing when the file does not exist. Any other failure (no right, a lost
// connection) is thrown: it must never pass for an empty file.
std::optional<std::string> read_private_file(const std::shared_ptr<SshConnection>& conn,
                                             const std::string& path);
// Writes such a file: its missing folders (relative to the login's home) are
// made owner-only, the content goes to an owner-only temporary file beside
// it that is renamed over the target, and the target ends owner-only even
// when it was not before. Failures are thrown.
void save_private_file(const std::shared_ptr<SshConnection>& conn, const std::string& path,
                       const std::string& content);
// Makes each missing folder of `folder` (relative to the login's home)
// owner-only; existing folders are left as they are. Failures are thrown.
void make_private_folders(const std::shared_ptr<SshConnection>& conn, const std::string& folder);
// Removes a file; one that does not exist is no failure. Other failures are
// thrown.
void remove_file(const std::shared_ptr<SshConnection>& conn, const std::string& path);

}  // namespace remote_files
}  // namespace tarvex
