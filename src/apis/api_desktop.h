#pragma once

#include <memory>
#include <optional>
#include <string>

#include "apis/api_over_http.h"
#include "winhost/window.h"

namespace tarvex {

// The desktop window's own object: exactly one per run, registered under the
// window host's per-run token. The window's bridge calls its operations by
// name (find_operation / callApi) from any of its threads.
class ApiDesktop : public ApiOverHttp {
  public:
    using ApiOverHttp::ApiOverHttp;

    const char* class_name() const override { return "ApiDesktop"; }
    const OperationTable& operations() const override { return class_operations(); }
    static const OperationTable& class_operations();

    // Operations.
    Json toggle_fullscreen(const Json& ignored);
    Json openUrlInBrowser(const Json& params);
    Json querySigninResult(const Json& ignored);
    Json get_token(const Json& ignored);
    Json update_session(const Json& params);
    // Local files and project folders (api_desktop_files.cpp).
    Json choose_file_read(const Json& params);
    Json choose_file_write(const Json& params);
    Json get_absolute_path(const Json& params);
    Json read_file(const Json& params);
    Json save_file(const Json& params);
    Json getFolderFiles(const Json& params);
    Json addLocalProjectItem(const Json& params);
    Json delLocalProjectItem(const Json& params);
    Json createNewFile(const Json& params);
    Json addExcludeToFolder(const Json& params);
    Json getGlobalExcludes(const Json& params);
    Json updateGlobalExcludes(const Json& params);
    // The entries above for the operation table.
    static OperationTable file_operations();
    // Web hosts of the team (api_desktop_webhost.cpp): registering,
    // installing on a server, verifying, schedules and their logs. Install
    // and uninstall block the caller until every command on the server has
    // ended; a docker pull may take minutes.
    Json addWebHost(const Json& params);
    Json deleteWebHost(const Json& params);
    Json installWebHost(const Json& params);
    Json uninstallWebHost(const Json& params);
    Json verifyWebHost(const Json& params);
    Json applyToTeams(const Json& params);
    Json openWebHost(const Json& params);
    Json setSchedule(const Json& params);
    Json deleteSchedule(const Json& params);
    Json saveWebhostConfigToWebhost(const Json& params);
    Json callFetchScheduleLogs(const Json& params);
    static OperationTable webhost_operations();

    // The main window, once it exists (null before, and on a window-less
    // run). Any thread.
    void set_window(std::shared_ptr<Window> window);
    std::shared_ptr<Window> window() const;

  protected:
    std::optional<std::string> dialog_choose_file() override;
    std::optional<std::string> dialog_choose_file_write() override;
    std::optional<std::string> dialog_choose_folder() override;

  private:
    // {folderFiles} after a change of the exclusion list or the projects.
    Json folder_files_for(const std::string& label);
    // Saves the held exclusion list as the team's `excludes`; the outcome is
    // not reported.
    void save_excludes();
    Json change_local_project(const Json& params, bool add);
    // A successful service reply merged into the session (the session
    // record), or the reply as it stands.
    Json merge_reply(const Json& reply);
    // The target server's workspace connection with its Docker prefix known:
    // an `errinfo` record, or null with `client` set.
    Json docker_ready(const std::string& target, std::shared_ptr<WebSocketSSHClient>& client);
    // The common end of setSchedule and deleteSchedule.
    Json after_schedule_change(const std::string& tbh, const Json& reply);

    std::shared_ptr<Window> window_;  // guarded by mutex_
};

}  // namespace tarvex
