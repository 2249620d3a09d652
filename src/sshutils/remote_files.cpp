#include "sshutils/remote_files.h"

#include <libssh/sftp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <vector>

#include "sshutils/remote_exec.h"
#include "sshutils/sftp_files.h"
#include "sshutils/sftp_session.h"
#include "sshutils/sftp_transfer.h"
#include "sshutils/shell_text.h"
#include "tools/json_text.h"
#include "tools/tools.h"

namespace tarvex::remote_files {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::uint64_t kDefaultOpenLimit = 32ull * 1024 * 1024;
constexpr std::uint32_t kReadChunk = 64 * 1024;
// New files get the server's default bits; files that hold secrets do not.
constexpr std::uint32_t kPrivateMode = 0600;
// A new file moved into place by sudo: what a usual umask of 022 gives.
constexpr std::uint32_t kSudoNewFileMode = 0644;
// sudo asks nothing without a terminal; a stuck move still ends.
constexpr std::chrono::seconds kSudoIdleTimeout{60};

Json errinfo(const std::string& text) {
    return Json{{"errinfo", text}};
}

// The folder part of a path: "" for a bare name, "/" for a top-level entry.
std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Below the login's own .tarvex folder: team data, credentials and web host
// settings, which hold passwords and keys.
bool is_private(SftpFiles& files, const std::string& path) {
    for (const char* prefix : {".tarvex/", "./.tarvex/", "~/.tarvex/"}) {
        if (path.starts_with(prefix))
            return true;
    }
    if (!path.starts_with('/') || path.find("/.tarvex/") == std::string::npos)
        return false;
    std::string home = files.realpath(".");
    if (!home.ends_with('/'))
        home += '/';
    return path.starts_with(home + ".tarvex/");
}

// The file a save really writes: the target of a link, so the link stays.
std::string resolve_link(SftpFiles& files, const std::string& path) {
    std::optional<SftpEntry> entry;
    try {
        entry = files.lstat_if_exists(path);
    } catch (const SftpStatusError&) {
        return path;  // not ours to look at; the write itself will tell
    }
    if (entry && entry->type == SSH_FILEXFER_TYPE_SYMLINK)
        return files.realpath(path);
    return path;
}

// Writes `content` into a new file `temp` (created with `mode`, never
// replacing anything) and closes it, checking every step. The file is
// removed again when a step fails.
void write_new_file(SftpFiles& files, const std::string& temp, const std::string& content,
                    std::optional<std::uint32_t> mode) {
    const std::string handle = files.open(temp, SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_EXCL, mode);
    try {
        if (!content.empty())
            files.write(handle, 0, content, temp);
    } catch (...) {
        try {
            files.close(handle, temp);
        } catch (const std::exception&) {
        }
        try {
            files.remove(temp);
        } catch (const std::exception&) {
        }
        throw;
    }
    try {
        files.close(handle, temp);
    } catch (...) {
        try {
            files.remove(temp);
        } catch (const std::exception&) {
        }
        throw;
    }
}

void remove_quietly(SftpFiles& files, const std::string& path) {
    try {
        files.remove(path);
    } catch (const std::exception&) {
    }
}

// "sudo mv" of `temp` onto `target` as a command of its own (no shell
// channel, no terminal). Gives the error output, "" on success. `extra` are
// options placed before the paths.
std::string sudo_move(const std::shared_ptr<SshConnection>& conn, const std::string& temp,
                      const std::string& target, const std::string& extra = {}) {
    // A target that looks like an option would be read as one.
    const std::string dest = target.starts_with('-') ? "./" + target : target;
    std::string command = "sudo mv ";
    if (!extra.empty())
        command += extra + " ";
    command += shell_quote(temp) + " " + shell_quote(dest);
    ExecOutput out = run_exec(conn, command, kSudoIdleTimeout);
    return out.err;
}

// Gives the temporary file its final bits just before "sudo mv" puts it in
// place; removes it when the move fails. Gives sudo's error output.
std::string sudo_install(const std::shared_ptr<SshConnection>& conn, SftpFiles& files,
                         const std::string& temp, const std::string& target, std::uint32_t mode,
                         const std::string& extra = {}) {
    std::string err;
    try {
        files.set_mode(temp, mode);
        err = sudo_move(conn, temp, target, extra);
    } catch (...) {
        remove_quietly(files, temp);
        throw;
    }
    if (!err.empty())
        remove_quietly(files, temp);
    return err;
}

std::string sudo_temp_name(const std::string& target) {
    return "./" + get_key(target) + "-" + getRandomLowers(12);
}

// Reads the open file `handle` to its end, or to just past `limit` bytes,
// and closes it.
std::string read_open_file(SftpFiles& files, const std::string& handle, const std::string& path,
                           std::uint64_t limit) {
    std::string content;
    try {
        for (;;) {
            std::string chunk = files.read(handle, content.size(), kReadChunk, path);
            if (chunk.empty())
                break;
            content += chunk;
            if (content.size() > limit)
                break;  // grew while being read
        }
    } catch (...) {
        try {
            files.close(handle, path);
        } catch (const std::exception&) {
        }
        throw;
    }
    files.close(handle, path);
    return content;
}

// Makes each missing folder of `folder` (a path relative to the home
// folder) owner-only.
void make_private_folders(SftpFiles& files, const std::string& folder) {
    std::string path;
    std::size_t start = 0;
    while (start <= folder.size()) {
        const std::size_t slash = std::min(folder.find('/', start), folder.size());
        path = folder.substr(0, slash);
        if (!path.empty() && !files.stat_if_exists(path))
            files.mkdir(path, 0700);
        start = slash + 1;
    }
}

}  // namespace

std::uint64_t open_limit() {
    if (const char* text = std::getenv("TARVEX_REMOTE_OPEN_LIMIT")) {
        char* end = nullptr;
        const unsigned long long value = std::strtoull(text, &end, 10);
        if (end != text && *end == '\0')
            return value;
    }
    return kDefaultOpenLimit;
}

Json list_folder(const std::shared_ptr<SshConnection>& conn, const std::string& folder,
                 const std::string& serverKey) {
    SftpSession session(conn);
    SftpFiles files(session);
    std::vector<SftpEntry> entries = files.list(folder);
    std::erase_if(entries, [](const SftpEntry& e) { return !e.is_directory() && !e.is_regular(); });
    std::vector<std::pair<std::string, const SftpEntry*>> order;
    order.reserve(entries.size());
    for (const SftpEntry& e : entries) {
        std::string lower = e.name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        order.emplace_back(std::move(lower), &e);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Json nodes = Json::array();
    for (const auto& [lower, e] : order) {
        const std::string path = remote_join(folder, e->name);
        nodes.push_back(Json{{"title", e->name},
                             {"key", get_key(serverKey + ":" + path)},
                             {"path", path},
                             {"isLeaf", !e->is_directory()},
                             {"target", serverKey}});
    }
    return Json{{"fileList", std::move(nodes)}};
}

Json open_file(const std::shared_ptr<SshConnection>& conn, const std::string& path) {
    SftpSession session(conn);
    SftpFiles files(session);
    const SftpEntry entry = files.stat(path);
    if (entry.is_directory())
        return errinfo("Not a file");
    const std::uint64_t limit = open_limit();
    auto too_large = [&](std::uint64_t size) {
        return errinfo("File too large to open: " + path + " (" + convert_bytes(static_cast<double>(size)) +
                       "; the limit is " + convert_bytes(static_cast<double>(limit)) + ")");
    };
    if (entry.size > limit)
        return too_large(entry.size);
    const std::string content =
        read_open_file(files, files.open(path, SSH_FXF_READ, std::nullopt), path, limit);
    if (content.size() > limit)
        return too_large(content.size());
    return Json{{"content", base64_encode(content)}};
}

Json save_file(const std::shared_ptr<SshConnection>& conn, const std::string& path,
               const std::string& content, bool sudo) {
    SftpSession session(conn);
    SftpFiles files(session);
    const std::string parent = folder_of(path);
    if (!parent.empty() && parent != "/") {
        try {
            files.stat(parent);
        } catch (const SftpStatusError&) {
            files.mkdir(parent);  // one level: a missing grandparent fails here
        }
    }
    const bool secret = is_private(files, path);
    const std::string target = resolve_link(files, path);

    if (sudo) {
        // The target's mode, when the login may see it; an unknown mode
        // stays owner-only rather than opening up root's file.
        std::uint32_t mode = kPrivateMode;
        try {
            if (auto existing = files.stat_if_exists(target))
                mode = existing->permissions & 07777;
            else if (!secret)
                mode = kSudoNewFileMode;
        } catch (const SftpStatusError&) {
        }
        const std::string temp = sudo_temp_name(target);
        write_new_file(files, temp, content, kPrivateMode);
        const std::string err = sudo_install(conn, files, temp, target, mode);
        return err.empty() ? Json::object() : errinfo(err);
    }

    std::optional<SftpEntry> existing = files.stat_if_exists(target);
    if (existing && existing->is_directory())
        return errinfo("Not a file");
    std::optional<std::uint32_t> mode;
    if (existing)
        mode = existing->permissions & 07777;
    else if (secret)
        mode = kPrivateMode;
    const std::string temp =
        remote_join(folder_of(target), "." + remote_name(target) + ".tx-" + getRandomLowers(10));
    // Owner-only while it is written when the final bits are known; a new
    // ordinary file is created with the server's default bits.
    write_new_file(files, temp, content, mode ? std::optional<std::uint32_t>(kPrivateMode) : std::nullopt);
    try {
        if (mode && *mode != kPrivateMode)
            files.set_mode(temp, *mode);
        files.rename(temp, target);
    } catch (...) {
        remove_quietly(files, temp);
        throw;
    }
    return Json::object();
}

std::optional<std::string> read_private_file(const std::shared_ptr<SshConnection>& conn,
                                             const std::string& path) {
    SftpSession session(conn);
    SftpFiles files(session);
    std::string handle;
    try {
        handle = files.open(path, SSH_FXF_READ, std::nullopt);
    } catch (const SftpStatusError& e) {
        if (e.code() == SSH_FX_NO_SUCH_FILE)
            return std::nullopt;
        throw;
    }
    const std::uint64_t limit = open_limit();
    std::string content = read_open_file(files, handle, path, limit);
    if (content.size() > limit)
        throw std::runtime_error("File too large to open: " + path);
    return content;
}

void save_private_file(const std::shared_ptr<SshConnection>& conn, const std::string& path,
                       const std::string& content) {
    SftpSession session(conn);
    SftpFiles files(session);
    make_private_folders(files, folder_of(path));
    const std::string temp =
        remote_join(folder_of(path), "." + remote_name(path) + ".tx-" + getRandomLowers(10));
    write_new_file(files, temp, content, kPrivateMode);
    try {
        // The server's umask may have taken bits away, never added them; the
        // mode is set once more so that the file is exactly owner-only.
        files.set_mode(temp, kPrivateMode);
        files.rename(temp, path);
    } catch (...) {
        remove_quietly(files, temp);
        throw;
    }
}

void make_private_folders(const std::shared_ptr<SshConnection>& conn, const std::string& folder) {
    SftpSession session(conn);
    SftpFiles files(session);
    make_private_folders(files, folder);
}

void remove_file(const std::shared_ptr<SshConnection>& conn, const std::string& path) {
    SftpSession session(conn);
    SftpFiles files(session);
    if (files.lstat_if_exists(path))
        files.remove(path);
}

Json create_file(const std::shared_ptr<SshConnection>& conn, const std::string& path, bool sudo) {
    SftpSession session(conn);
    SftpFiles files(session);
    std::optional<SftpEntry> existing;
    try {
        existing = files.lstat_if_exists(path);
    } catch (const SftpStatusError&) {
        if (!sudo)
            throw;
    }
    if (existing)
        return errinfo("File exists");
    const bool secret = is_private(files, path);

    if (!sudo) {
        try {
            const std::string handle =
                files.open(path, SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_EXCL,
                           secret ? std::optional<std::uint32_t>(kPrivateMode) : std::nullopt);
            files.close(handle, path);
        } catch (const SftpStatusError& e) {
            // Made by someone else since we looked.
            if (e.code() == SSH_FX_FAILURE && files.lstat_if_exists(path))
                return errinfo("File exists");
            throw;
        }
        return Json::object();
    }

    const std::string temp = sudo_temp_name(path);
    write_new_file(files, temp, {}, kPrivateMode);
    // -n: an existing file (one the login cannot see) is not replaced.
    const std::string err =
        sudo_install(conn, files, temp, path, secret ? kPrivateMode : kSudoNewFileMode, "-n");
    if (!err.empty())
        return errinfo(err);
    if (files.lstat_if_exists(temp)) {
        remove_quietly(files, temp);
        return errinfo("File exists");
    }
    return Json::object();
}

}  // namespace tarvex::remote_files
