#pragma once

#include <memory>
#include <optional>
#include <string>

#include "apis/api_workspace.h"

namespace tarvex {

class SshConnection;

// Adds remote file browsing and editing on the server's workspace connection
// (opened on first use) and the team's remote project list.
//
// Threads as for ApiBase: operations run on the API call's thread and block
// it during SFTP requests; they never touch the shell channel, so several may
// run at once on one connection. The file dialogs of the desktop block the
// calling thread until the user closes them.
class ApiSftp : public ApiWorkspace {
  public:
    using ApiWorkspace::ApiWorkspace;

    const char* class_name() const override { return "ApiSftp"; }
    const OperationTable& operations() const override { return class_operations(); }
    static const OperationTable& class_operations();

    // Operations.
    Json sftpGetFileTree(const Json& params);
    Json open_remote_file(const Json& params);
    Json save_remote_file(const Json& params);
    Json create_remote_file(const Json& params);
    Json download_remote_file(const Json& params);
    Json upload_remote_file(const Json& params);
    Json upload_remote_folder(const Json& params);
    Json addSftpProjectItem(const Json& params);
    Json delSftpProjectItem(const Json& params);
    // The file manager: a folder with sizes, times and permissions and its
    // absolute path; delete (folders with `recursive`), rename or move, new
    // folder, permission change ("755" or "rwxr-xr-x"). {} when done.
    Json sftpListFolder(const Json& params);
    Json sftpDeletePath(const Json& params);
    Json sftpRenamePath(const Json& params);
    Json sftpMakeFolder(const Json& params);
    Json sftpChangeMode(const Json& params);

  protected:
    // The window's folder dialog; objects without a window answer nothing.
    virtual std::optional<std::string> dialog_choose_folder() { return std::nullopt; }
    Json read_server_file(const std::string& target, const std::string& path) override;
    Json save_server_file(const std::string& target, const std::string& path,
                          const std::string& content) override;

  private:
    // The common steps: the `sftp` right and the server's connection. Gives
    // an `errinfo` record, or null with `client` set.
    Json sftp_client(const Json& params, std::shared_ptr<WebSocketSSHClient>& client);
    // The same for the files of the backend's own data on `target`: the
    // connection itself.
    Json sftp_connection(const std::string& target, std::shared_ptr<SshConnection>& conn);
    // POST or DELETE of one remote project entry.
    Json change_project(const Json& params, bool add);
};

}  // namespace tarvex
