/*
 * Serves the desktop page's file work: choosing, reading and saving files, project folders, and
 * the exclusion list that filters their trees. The session's local_projects and listExclude_ are
 * the state shared between calls. An operation that changes either one locks mutex_ just for the
 * update, releases it, and then has getFolderFiles build the trees from the new state. Dialogs,
 * cloud calls and disk access stay outside that lock because they can take long.
 */
#include <algorithm>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>

#include "apis/api_desktop.h"
#include "apis/local_files.h"
#include "apis/server_entry.h"
#include "sshutils/ssh_connect.h"
#include "tools/json_text.h"

namespace tarvex {
namespace {

const char* const kDesktopOnly = "Only desktop version supported";

// Follows folders, then localhost, and gives an empty list when a level is missing or of the wrong
// kind. For {"folders":{"localhost":["/a","",3]}} the result is just "/a".
std::vector<std::string> localhost_folders(const Json& project) {
    std::vector<std::string> paths;
    auto folders = project.find("folders");
    if (folders == project.end() || !folders->is_object())
        return paths;
    auto local = folders->find("localhost");
    if (local == folders->end() || !local->is_array())
        return paths;
    for (const Json& path : *local) {
        if (path.is_string() && !path.get_ref<const std::string&>().empty())
            paths.push_back(path.get<std::string>());
    }
    return paths;
}

}  // namespace

OperationTable ApiDesktop::file_operations() {
    return {
        {"choose_file_read", bind_operation<ApiDesktop, &ApiDesktop::choose_file_read>()},
        {"choose_file_write", bind_operation<ApiDesktop, &ApiDesktop::choose_file_write>()},
        {"get_absolute_path", bind_operation<ApiDesktop, &ApiDesktop::get_absolute_path>()},
        {"read_file", bind_operation<ApiDesktop, &ApiDesktop::read_file>()},
        {"save_file", bind_operation<ApiDesktop, &ApiDesktop::save_file>()},
        {"getFolderFiles", bind_operation<ApiDesktop, &ApiDesktop::getFolderFiles>()},
        {"addLocalProjectItem", bind_operation<ApiDesktop, &ApiDesktop::addLocalProjectItem>()},
        {"delLocalProjectItem", bind_operation<ApiDesktop, &ApiDesktop::delLocalProjectItem>()},
        {"createNewFile", bind_operation<ApiDesktop, &ApiDesktop::createNewFile>()},
        {"addExcludeToFolder", bind_operation<ApiDesktop, &ApiDesktop::addExcludeToFolder>()},
        {"getGlobalExcludes", bind_operation<ApiDesktop, &ApiDesktop::getGlobalExcludes>()},
        {"updateGlobalExcludes", bind_operation<ApiDesktop, &ApiDesktop::updateGlobalExcludes>()},
    };
}

// Having no window gives nullopt, which callers handle just as they do a dialog that ended without
// a choice.
std::optional<std::string> ApiDesktop::dialog_choose_file() {
    auto main_window = window();
    return main_window ? main_window->choose_file_read() : std::nullopt;
}

std::optional<std::string> ApiDesktop::dialog_choose_file_write() {
    auto main_window = window();
    return main_window ? main_window->choose_file_write() : std::nullopt;
}

std::optional<std::string> ApiDesktop::dialog_choose_folder() {
    auto main_window = window();
    return main_window ? main_window->choose_folder() : std::nullopt;
}

Json ApiDesktop::choose_file_read(const Json&) {
    if (!isDesktopVersion())
        return Json{{"filename", ""}};
    return Json{{"filename", dialog_choose_file().value_or("")}};
}

Json ApiDesktop::choose_file_write(const Json&) {
    if (!isDesktopVersion())
        return Json{{"filename", ""}};
    std::optional<std::string> chosen = dialog_choose_file_write();
    // No choice gives a null filename here, whereas choose_file_read answers "". A client that is
    // not the desktop version gets "" from both.
    return Json{{"filename", chosen ? Json(*chosen) : Json()}};
}

// Tries the path as given, then with the home directory expanded, then against each listed folder
// in order. The first existing file wins, and "" means that none was found.
Json ApiDesktop::get_absolute_path(const Json& params) {
    const std::string path = text_of(params, "path");
    if (std::string found = existing_file(path); !found.empty())
        return found;
    if (std::string found = existing_file(expand_home(path)); !found.empty())
        return found;
    for (const Json& folder : listFolder()) {
        const std::string base = text_of(folder, "path");
        if (base.empty())
            continue;
        // Joins to the folder's parent because the path is taken to start with the folder's own
        // name: base /home/u/app and path app/main.cpp give /home/u/app/main.cpp.
        const auto parent = std::filesystem::path(base).parent_path();
        if (std::string found = existing_file((parent / path).string()); !found.empty())
            return found;
    }
    return "";
}

Json ApiDesktop::read_file(const Json& params) {
    const std::string path = text_of(params, "path");
    // With an error_code the check does not throw, so a directory or a path that cannot be
    // examined gets the same answer as a missing file.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return errinfo("File not found: " + path);
    try {
        return read_text_file(path);
    } catch (const std::exception& e) {
        return errinfo(e.what());
    }
}

Json ApiDesktop::save_file(const Json& params) {
    try {
        save_text_file(text_of(params, "path"), text_of(params, "content"));
    } catch (const std::exception& e) {
        return errinfo(e.what());
    }
    return Json::object();
}

Json ApiDesktop::getFolderFiles(const Json& params) {
    try {
        const ExclusionPatterns patterns = ExclusionPatterns::from_lines(listExclude());
        const std::string wanted = text_of(params, "lpname");
        // Works on a copy of the session, so the slow walk over the disk needs no lock and a
        // change made meanwhile does not disturb the loops.
        const Json session = userSession();
        Json result = Json::object();
        auto projects = session.find("local_projects");
        if (projects == session.end() || !projects->is_array())
            return result;
        // Every label gets an empty array first, even one that lpname filters out. This also fixes
        // the reply's order to that of the projects, since the map below sorts by label.
        for (const Json& project : *projects)
            result[text_of(project, "label")] = Json::array();
        // The root nodes of each label as JSON text, written into the reply
        // as they are: a tree has a node per entry.
        std::map<std::string, std::string> roots;
        for (const Json& project : *projects) {
            const std::string label = text_of(project, "label");
            // An empty lpname selects every project.
            if (!wanted.empty() && wanted != label)
                continue;
            for (const std::string& path : localhost_folders(project)) {
                if (patterns.matches(path))
                    continue;
                // Projects with the same label share one list. The first root is preceded by '['
                // and later ones by ',', so roots A and B give "[A,B" until the last loop adds
                // ']'. A label with no root left never enters the map and keeps its empty array.
                std::string& list = roots[label];
                list += list.empty() ? '[' : ',';
                list += root_node_json(path, patterns);
            }
        }
        for (auto& [label, list] : roots)
            result[label] = raw_json(list + ']');
        return result;
    } catch (const std::exception& e) {
        std::cerr << "getFolderFiles: " << e.what() << std::endl;
        return errinfo(e.what());
    }
}

Json ApiDesktop::folder_files_for(const std::string& label) {
    return Json{{"folderFiles", getFolderFiles(Json{{"lpname", label}})}};
}

// Adding and removing differ only in the request they send. When the folder dialog ends without a
// choice, reply stays empty, nothing is sent, and the projects already held are returned.
Json ApiDesktop::change_local_project(const Json& params, bool add) {
    if (!isDesktopVersion())
        return errinfo(kDesktopOnly);
    const std::string label = text_of(params, "label");
    Json body{{"tid", params.is_object() ? params.value("tid", Json()) : Json()}, {"label", label}};
    std::optional<Json> reply;
    if (add) {
        if (std::optional<std::string> folder = dialog_choose_folder()) {
            body["target"] = "localhost";
            body["folder"] = *folder;
            reply = callServerApiPost("/user/local/items", body, cloud_caller());
        }
    } else {
        const std::string folder = text_of(params, "folder");
        // Without a folder the target is blank too, so the request identifies the item by tid and
        // label alone.
        body["target"] = folder.empty() ? "" : "localhost";
        body["folder"] = folder;
        reply = callServerApiDelete("/user/local/items", body, cloud_caller());
    }
    Json projects;
    {
        // Locks only after the dialog and the cloud call have ended. A failed reply returns before
        // the session is touched, and one without local_projects leaves the held list as it was.
        std::lock_guard lock(mutex_);
        if (reply && has_errinfo(*reply))
            return *reply;
        if (reply && reply->is_object() && reply->contains("local_projects"))
            userSession_["local_projects"] = (*reply)["local_projects"];
        auto it = userSession_.find("local_projects");
        projects = it != userSession_.end() ? *it : Json::array();
    }
    Json result{{"local_projects", std::move(projects)}};
    // Must follow the locked block: getFolderFiles reads the session itself, and only now does it
    // see the updated projects.
    result["folderFiles"] = getFolderFiles(Json{{"lpname", label}});
    return result;
}

Json ApiDesktop::addLocalProjectItem(const Json& params) {
    return change_local_project(params, true);
}

Json ApiDesktop::delLocalProjectItem(const Json& params) {
    return change_local_project(params, false);
}

Json ApiDesktop::createNewFile(const Json& params) {
    if (!isDesktopVersion())
        return errinfo(kDesktopOnly);
    auto main_window = window();
    std::optional<std::string> chosen =
        main_window ? main_window->choose_file_write(text_of(params, "path")) : std::nullopt;
    // A dialog that ended without a choice is no error: the reply is an empty record without
    // folderFiles, and no file is written.
    if (!chosen)
        return Json::object();
    try {
        // The dialog has asked before replacing a file.
        save_text_file(*chosen, "");
    } catch (const std::exception& e) {
        return errinfo(e.what());
    }
    return Json{{"folderFiles", getFolderFiles(Json::object())}};
}

// Callers change the held list first, so if this save fails the new exclusions still apply in
// memory.
void ApiDesktop::save_excludes() {
    try {
        importTo(Json{{"what", "excludes"}, {"items", listExclude()}});
    } catch (const std::exception& e) {
        std::cerr << "saving the exclusion list: " << e.what() << std::endl;
    }
}

Json ApiDesktop::addExcludeToFolder(const Json& params) {
    const std::string path = text_of(params, "path");
    {
        std::lock_guard lock(mutex_);
        // Adding a path that is already listed changes nothing, so repeated calls leave one entry,
        // though the list is still saved again.
        if (std::find(listExclude_.begin(), listExclude_.end(), Json(path)) == listExclude_.end())
            listExclude_.push_back(path);
    }
    save_excludes();
    return folder_files_for(text_of(params, "label"));
}

Json ApiDesktop::getGlobalExcludes(const Json&) {
    return listExclude();
}

Json ApiDesktop::updateGlobalExcludes(const Json& params) {
    // If excludes is missing or not an array, lines stays empty, and that empty list replaces the
    // held one and is saved.
    Json lines = Json::array();
    if (params.is_object()) {
        auto it = params.find("excludes");
        if (it != params.end() && it->is_array())
            lines = *it;
    }
    {
        std::lock_guard lock(mutex_);
        listExclude_ = lines;
    }
    save_excludes();
    return Json{{"folderFiles", getFolderFiles(Json::object())}};
}

}  // namespace tarvex
