#include "apis/api_sftp.h"

#include <exception>

#include "apis/server_entry.h"
#include "sshutils/remote_file_changes.h"
#include "sshutils/remote_files.h"
#include "sshutils/sftp_transfer.h"
#include "sshutils/websocket_ssh_client.h"
#include "tools/file_mode.h"
#include "tools/json_text.h"
#include "tools/tools.h"

namespace tarvex {
namespace {

// `path` of the params; absent or empty gives "/".
std::string path_or_root(const Json& params) {
    std::string path = text_of(params, "path");
    return path.empty() ? "/" : path;
}

bool flag_of(const Json& params, const char* key) {
    if (!params.is_object())
        return false;
    auto it = params.find(key);
    // Only a JSON true counts; 1 or "true" gives false, so sudo is not switched on by a loosely
    // typed value.
    return it != params.end() && it->is_boolean() && it->get<bool>();
}

// The file's name after the last separator of either kind.
std::string local_name(const std::string& path) {
    // Both kinds are looked for because a desktop path may come from Windows: "C:\docs\a.txt"
    // gives "a.txt". A path without a separator is returned whole.
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void tell_totals(SSHClient& client, const char* verb, const TransferResult& result) {
    // A count or size that the transfer left unset is shown as 0.
    client.onChannelString("\r\n" + std::string(verb) + " " + std::to_string(result.count.value_or(0)) +
                           " file(s). " + convert_bytes(static_cast<double>(result.size.value_or(0))) +
                           " transfered\r\n");
}

}  // namespace

const OperationTable& ApiSftp::class_operations() {
    static const OperationTable table = extend_operations(
        ApiWorkspace::class_operations(),
        {
            {"sftpGetFileTree", bind_operation<ApiSftp, &ApiSftp::sftpGetFileTree>()},
            {"open_remote_file", bind_operation<ApiSftp, &ApiSftp::open_remote_file>()},
            {"save_remote_file", bind_operation<ApiSftp, &ApiSftp::save_remote_file>()},
            {"create_remote_file", bind_operation<ApiSftp, &ApiSftp::create_remote_file>()},
            {"download_remote_file", bind_operation<ApiSftp, &ApiSftp::download_remote_file>()},
            {"upload_remote_file", bind_operation<ApiSftp, &ApiSftp::upload_remote_file>()},
            {"upload_remote_folder", bind_operation<ApiSftp, &ApiSftp::upload_remote_folder>()},
            {"addSftpProjectItem", bind_operation<ApiSftp, &ApiSftp::addSftpProjectItem>()},
            {"delSftpProjectItem", bind_operation<ApiSftp, &ApiSftp::delSftpProjectItem>()},
            {"sftpListFolder", bind_operation<ApiSftp, &ApiSftp::sftpListFolder>()},
            {"sftpDeletePath", bind_operation<ApiSftp, &ApiSftp::sftpDeletePath>()},
            {"sftpRenamePath", bind_operation<ApiSftp, &ApiSftp::sftpRenamePath>()},
            {"sftpMakeFolder", bind_operation<ApiSftp, &ApiSftp::sftpMakeFolder>()},
            {"sftpChangeMode", bind_operation<ApiSftp, &ApiSftp::sftpChangeMode>()},
        });
    return table;
}

Json ApiSftp::sftpListFolder(const Json& params) {
    std::shared_ptr<WebSocketSSHClient> client;
    if (Json refused = sftp_client(params, client); !refused.is_null())
        return refused;
    // No path: the login's home folder, which the page shows by its name.
    const std::string folder = text_of(params, "path").empty() ? "." : text_of(params, "path");
    const std::string serverKey = client->serverKey().value_or("");
    return client->run_file_request(folder, [&](const std::shared_ptr<SshConnection>& conn) {
        return remote_file_changes::list_folder(conn, folder, serverKey);
    });
}

Json ApiSftp::sftpDeletePath(const Json& params) {
    std::shared_ptr<WebSocketSSHClient> client;
    if (Json refused = sftp_client(params, client); !refused.is_null())
        return refused;
    const std::string path = text_of(params, "path");
    const bool recursive = flag_of(params, "recursive");
    return client->run_file_request(path, [&](const std::shared_ptr<SshConnection>& conn) {
        return remote_file_changes::remove_path(conn, path, recursive);
    });
}

Json ApiSftp::sftpRenamePath(const Json& params) {
    std::shared_ptr<WebSocketSSHClient> client;
    if (Json refused = sftp_client(params, client); !refused.is_null())
        return refused;
    const std::string from = text_of(params, "from");
    const std::string to = text_of(params, "to");
    return client->run_file_request(from, [&](const std::shared_ptr<SshConnection>& conn) {
        return remote_file_changes::rename_path(conn, from, to);
    });
}

Json ApiSftp::sftpMakeFolder(const Json& params) {
    std::shared_ptr<WebSocketSSHClient> client;
    if (Json refused = sftp_client(params, client); !refused.is_null())
        return refused;
    const std::string path = text_of(params, "path");
    return client->run_file_request(path, [&](const std::shared_ptr<SshConnection>& conn) {
        return remote_file_changes::make_folder(conn, path);
    });
}

Json ApiSftp::sftpChangeMode(const Json& params) {
    std::shared_ptr<WebSocketSSHClient> client;
    if (Json refused = sftp_client(params, client); !refused.is_null())
        return refused;
    const std::string path = text_of(params, "path");
    const std::optional<std::uint32_t> mode = parse_file_mode(text_of(params, "mode"));
    if (!mode)
        return Json{{"errinfo", "The permissions are three octal digits (755) or nine letters (rwxr-xr-x)"}};
    return client->run_file_request(path, [&](const std::shared_ptr<SshConnection>& conn) {
        return remote_file_changes::change_mode(conn, path, *mode);
    });
}

Json ApiSftp::sftp_client(const Json& params, std::shared_ptr<WebSocketSSHClient>& client) {
    return server_connection(params, "sftp", "SFTP access denied", client);
}

Json ApiSftp::sftp_connection(const std::string& target, std::shared_ptr<SshConnection>& conn) {
    std::shared_ptr<WebSocketSSHClient> client;
    if (Json refused = sftp_client(Json{{"target", target}}, client); !refused.is_null())
        return refused;
    // The client can exist without an underlying connection, so a null here becomes an errinfo
    // record and callers may use `conn` whenever the answer is null.
    conn = client->client();
    return conn ? Json() : errinfo("No server connection");
}

Json ApiSftp::read_server_file(const std::string& target, const std::string& path) {
    std::shared_ptr<SshConnection> conn;
    if (Json refused = sftp_connection(target, conn); !refused.is_null())
        return refused;
    try {
        std::optional<std::string> content = remote_files::read_private_file(conn, path);
        // Keeps "no content" apart from an empty file: no value gives {}, an empty text gives
        // {"content": ""}.
        return content ? Json{{"content", std::move(*content)}} : Json::object();
    } catch (const std::exception& e) {
        return errinfo(e.what());
    }
}

Json ApiSftp::save_server_file(const std::string& target, const std::string& path,
                               const std::string& content) {
    std::shared_ptr<SshConnection> conn;
    if (Json refused = sftp_connection(target, conn); !refused.is_null())
        return refused;
    // Exceptions end here, so the caller sees success as {} and a failure as an errinfo record.
    try {
        remote_files::save_private_file(conn, path, content);
        return Json::object();
    } catch (const std::exception& e) {
        return errinfo(e.what());
    }
}

Json ApiSftp::sftpGetFileTree(const Json& params) {
    std::shared_ptr<WebSocketSSHClient> client;
    if (Json refused = sftp_client(params, client); !refused.is_null())
        return refused;
    return client->getServerFiles(path_or_root(params));
}

Json ApiSftp::open_remote_file(const Json& params) {
    std::shared_ptr<WebSocketSSHClient> client;
    if (Json refused = sftp_client(params, client); !refused.is_null())
        return refused;
    return client->open_remote_file(path_or_root(params));
}

Json ApiSftp::save_remote_file(const Json& params) {
    std::shared_ptr<WebSocketSSHClient> client;
    if (Json refused = sftp_client(params, client); !refused.is_null())
        return refused;
    std::string content;
    if (params.is_object()) {
        // Content may come as text or as a binary value; the second carries bytes that are not
        // valid UTF-8.
        auto it = params.find("content");
        if (it != params.end() && it->is_string())
            content = it->get<std::string>();
        else if (it != params.end() && it->is_binary())
            content.assign(it->get_binary().begin(), it->get_binary().end());
    }
    return client->save_remote_file(path_or_root(params), content, flag_of(params, "sudo"));
}

Json ApiSftp::create_remote_file(const Json& params) {
    std::shared_ptr<WebSocketSSHClient> client;
    if (Json refused = sftp_client(params, client); !refused.is_null())
        return refused;
    const std::string filename = text_of(params, "filename");
    // The name must be a single path component, so that the new file lands directly in `path`:
    // "notes.txt" passes, while "a/b" and ".." are refused.
    if (filename.empty() || filename.find('/') != std::string::npos || filename == "." || filename == "..")
        return errinfo("Invalid file name: " + filename);
    return client->create_remote_file(remote_join(text_of(params, "path"), filename),
                                      flag_of(params, "sudo"));
}

Json ApiSftp::download_remote_file(const Json& params) {
    std::shared_ptr<WebSocketSSHClient> client;
    if (Json refused = sftp_client(params, client); !refused.is_null())
        return refused;
    // Without the desktop there is no local folder to write to, so the client gets the file
    // through open_remote_file, which repeats the right and connection checks.
    if (!isDesktopVersion())
        return open_remote_file(params);
    const std::optional<std::string> folder = dialog_choose_folder();
    // Closing the dialog without a choice is not an error, so the answer is null and not an
    // errinfo record.
    if (!folder)
        return nullptr;
    const TransferResult result = client->download(text_of(params, "path"), *folder);
    tell_totals(*client, "Downloaded", result);
    return result.to_json();
}

Json ApiSftp::upload_remote_file(const Json& params) {
    std::shared_ptr<WebSocketSSHClient> client;
    if (Json refused = sftp_client(params, client); !refused.is_null())
        return refused;
    const std::string folder = text_of(params, "path");
    // Off the desktop the file comes inside the call: its name in `filename`, its bytes as Base64
    // in `filebody`. No name answers null, like a closed dialog.
    if (!isDesktopVersion()) {
        const std::string filename = text_of(params, "filename");
        if (filename.empty())
            return nullptr;
        if (filename.find('/') != std::string::npos || filename == "." || filename == "..")
            return errinfo("Invalid file name: " + filename);
        std::string bytes;
        // Decoded in full before the remote file is touched, so malformed Base64 leaves an
        // existing file as it was.
        try {
            bytes = base64_decode(text_of(params, "filebody"));
        } catch (const std::exception&) {
            return errinfo("The file's content is not Base64");
        }
        return client->save_remote_file(remote_join(folder, filename), bytes, false);
    }
    const std::optional<std::string> file = dialog_choose_file();
    if (!file)
        return nullptr;
    // Only the last part of the local path is joined to the remote folder; the directories above
    // it stay local.
    const TransferResult result = client->upload(*file, remote_join(folder, local_name(*file)));
    tell_totals(*client, "Uploaded", result);
    return result.to_json();
}

Json ApiSftp::upload_remote_folder(const Json& params) {
    std::shared_ptr<WebSocketSSHClient> client;
    if (Json refused = sftp_client(params, client); !refused.is_null())
        return refused;
    // A folder has no counterpart to `filebody`, so other hosts refuse it.
    if (!isDesktopVersion())
        return errinfo("Desktop version only");
    const std::optional<std::string> folder = dialog_choose_folder();
    if (!folder)
        return nullptr;
    // Here `path` is handed over as it stands; unlike the single file, the local folder's name is
    // not joined to it.
    const TransferResult result = client->upload(*folder, text_of(params, "path"));
    tell_totals(*client, "Uploaded", result);
    return result.to_json();
}

Json ApiSftp::change_project(const Json& params, bool add) {
    // Checked here because this path doesn't go through sftp_client.
    if (!has_permission("sftp"))
        return errinfo("SFTP access denied");
    Json body = Json::object();
    // `tid` and `label` keep whatever JSON type the client sent, and are null when absent, while
    // `target` and `folder` are always sent as text.
    body["tid"] = params.is_object() ? params.value("tid", Json()) : Json();
    body["label"] = params.is_object() ? params.value("label", Json()) : Json();
    body["target"] = text_of(params, "target");
    body["folder"] = text_of(params, "folder");
    const Json reply = add ? callServerApiPost("/user/sftp/items", body, cloud_caller())
                           : callServerApiDelete("/user/sftp/items", body, cloud_caller());
    if (has_errinfo(reply))
        return reply;
    // Taken after the cloud call, so other operations on this object aren't held up by the
    // network.
    std::lock_guard lock(mutex_);
    if (reply.is_object() && reply.contains("remote_projects"))
        userSession_["remote_projects"] = reply["remote_projects"];
    // A reply without a list leaves the stored one alone, and that one is answered; with none
    // stored either, the answer is an empty array.
    auto it = userSession_.find("remote_projects");
    return Json{{"remote_projects", it != userSession_.end() ? *it : Json::array()}};
}

Json ApiSftp::addSftpProjectItem(const Json& params) {
    return change_project(params, true);
}

Json ApiSftp::delSftpProjectItem(const Json& params) {
    return change_project(params, false);
}

}  // namespace tarvex
