#include "sshutils/remote_file_changes.h"

#include <libssh/sftp.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "sshutils/sftp_files.h"
#include "sshutils/sftp_session.h"
#include "sshutils/sftp_transfer.h"
#include "tools/json_text.h"
#include "tools/tools.h"

namespace tarvex::remote_file_changes {
namespace {

using Json = nlohmann::ordered_json;

Json errinfo(const std::string& text) {
    return Json{{"errinfo", text}};
}

// A folder that holds more than this many entries, all levels counted, is
// not deleted: a slip of the hand on / or a home folder stops here rather
// than after an hour of deletes.
constexpr std::size_t kDeleteLimit = 100000;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool is_root_like(const std::string& path) {
    return path.empty() || std::all_of(path.begin(), path.end(), [](char c) { return c == '/' || c == '.'; });
}

// Removes what a folder holds, deepest first. Listing attributes are the
// entries' own (links are not followed), so a link to a folder goes as a
// link.
void remove_contents(SftpFiles& files, const std::string& folder, std::size_t& removed) {
    for (const SftpEntry& entry : files.list(folder)) {
        if (++removed > kDeleteLimit)
            throw SftpStatusError(SSH_FX_FAILURE, folder + " holds more than " +
                                                      std::to_string(kDeleteLimit) + " entries: not deleted");
        const std::string path = remote_join(folder, entry.name);
        if (entry.is_directory()) {
            remove_contents(files, path, removed);
            files.rmdir(path);
        } else {
            files.remove(path);
        }
    }
}

}  // namespace

Json list_folder(const std::shared_ptr<SshConnection>& conn, const std::string& folder,
                 const std::string& serverKey) {
    SftpSession session(conn);
    SftpFiles files(session);
    const std::string absolute = files.realpath(folder.empty() ? "." : folder);
    std::vector<SftpEntry> entries = files.list(absolute);
    std::vector<std::pair<std::string, const SftpEntry*>> order;
    order.reserve(entries.size());
    for (const SftpEntry& e : entries)
        order.emplace_back(lower(e.name), &e);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        if (a.second->is_directory() != b.second->is_directory())
            return a.second->is_directory();
        return a.first < b.first;
    });
    Json nodes = Json::array();
    for (const auto& [name, e] : order) {
        const std::string path = remote_join(absolute, e->name);
        const bool link = e->type == SSH_FILEXFER_TYPE_SYMLINK;
        // A link counts as a folder when what it names is one.
        bool folder_like = e->is_directory();
        if (link) {
            const auto target = files.stat_if_exists(path);
            folder_like = target && target->is_directory();
        }
        nodes.push_back(Json{{"title", e->name},
                             {"key", get_key(serverKey + ":" + path)},
                             {"path", path},
                             {"isLeaf", !folder_like},
                             {"target", serverKey},
                             {"size", e->size},
                             {"mtime", e->mtime},
                             {"mode", e->permissions & 07777},
                             {"link", link}});
    }
    return Json{{"path", absolute}, {"fileList", std::move(nodes)}};
}

Json remove_path(const std::shared_ptr<SshConnection>& conn, const std::string& path, bool recursive) {
    if (is_root_like(path))
        return errinfo("Not deleted: " + (path.empty() ? std::string("no path given") : path));
    SftpSession session(conn);
    SftpFiles files(session);
    const SftpEntry entry = files.lstat(path);
    if (!entry.is_directory()) {
        files.remove(path);
        return Json::object();
    }
    if (recursive) {
        std::size_t removed = 0;
        remove_contents(files, path, removed);
    } else if (!files.list(path).empty()) {
        return errinfo(path + " is a folder with entries");
    }
    files.rmdir(path);
    return Json::object();
}

Json rename_path(const std::shared_ptr<SshConnection>& conn, const std::string& from, const std::string& to) {
    if (is_root_like(from) || to.empty())
        return errinfo("Not renamed: give both names");
    SftpSession session(conn);
    SftpFiles files(session);
    if (files.lstat_if_exists(to))
        return errinfo(to + " exists already");
    files.rename(from, to);
    return Json::object();
}

Json make_folder(const std::shared_ptr<SshConnection>& conn, const std::string& path) {
    if (is_root_like(path))
        return errinfo("Give the new folder's name");
    SftpSession session(conn);
    SftpFiles files(session);
    if (files.lstat_if_exists(path))
        return errinfo(path + " exists already");
    files.mkdir(path);
    return Json::object();
}

Json change_mode(const std::shared_ptr<SshConnection>& conn, const std::string& path, std::uint32_t mode) {
    if (mode > 07777)
        return errinfo("Not a permission mode");
    SftpSession session(conn);
    SftpFiles files(session);
    files.set_mode(path, mode);
    return Json::object();
}

}  // namespace tarvex::remote_file_changes
