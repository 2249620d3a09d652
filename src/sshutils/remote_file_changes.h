#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "sshutils/ssh_connection.h"

namespace tarvex {

// The file manager's requests on a server's files over SFTP: a folder with
// each entry's size, time and permissions, deleting (folders with what they
// hold), renaming or moving, new folders and permission changes. Like
// remote_files, each call opens its own SFTP session and answers a record:
// the result, or {errinfo} for a refusal the user should read; a broken
// session or connection is thrown as std::runtime_error.
//
// Threads: any; several calls may run on one connection at once.
namespace remote_file_changes {

// {path: the folder's absolute path as the server resolves it, fileList:
// nodes as sftpGetFileTree gives them plus size (bytes), mtime (seconds),
// mode (permission bits) and link (true for a symbolic link)}; folders first,
// then by lower-cased name.
nlohmann::ordered_json list_folder(const std::shared_ptr<SshConnection>& conn, const std::string& folder,
                                   const std::string& serverKey);
// A file or link, or a folder; a folder with entries only when `recursive`
// (links inside are removed, never followed). {} when done.
nlohmann::ordered_json remove_path(const std::shared_ptr<SshConnection>& conn, const std::string& path,
                                   bool recursive);
// Renames or moves; refuses to replace what exists at `to`.
nlohmann::ordered_json rename_path(const std::shared_ptr<SshConnection>& conn, const std::string& from,
                                   const std::string& to);
nlohmann::ordered_json make_folder(const std::shared_ptr<SshConnection>& conn, const std::string& path);
// Sets the permission bits (at most 07777) of what `path` names.
nlohmann::ordered_json change_mode(const std::shared_ptr<SshConnection>& conn, const std::string& path,
                                   std::uint32_t mode);

}  // namespace remote_file_changes
}  // namespace tarvex
