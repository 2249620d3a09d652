#include <exception>
#include <iostream>

#include "sshutils/remote_files.h"
#include "sshutils/sftp_files.h"
#include "sshutils/ssh_client.h"

namespace tarvex {
namespace {

using Json = nlohmann::ordered_json;

// Runs one remote file request. A refusal by the server is the user's
// answer; anything else is also logged with the host and the path.
template <class F>
Json guarded(SSHClient& client, const std::string& path, F&& work) {
    // This shared pointer is held until the request ends, so the connection object outlives the
    // work even if the client drops its own reference meanwhile.
    std::shared_ptr<SshConnection> conn = client.client();
    if (!conn)
        return Json{{"errinfo", "No server connection"}};
    try {
        return work(conn);
    } catch (const SftpStatusError& e) {
        return Json{{"errinfo", e.what()}};
    } catch (const std::exception& e) {
        std::cout << client.hostname() << " " << path << std::endl;
        std::cerr << "remote file request failed: " << e.what() << std::endl;
        return Json{{"errinfo", e.what()}};
    }
}

}  // namespace

Json SSHClient::run_file_request(const std::string& path,
                                 const std::function<Json(const std::shared_ptr<SshConnection>&)>& work) {
    return guarded(*this, path, work);
}

Json SSHClient::getServerFiles(const std::string& folder) {
    return guarded(*this, folder, [&](const std::shared_ptr<SshConnection>& conn) {
        return remote_files::list_folder(conn, folder, serverKey_.value_or(""));
    });
}

Json SSHClient::open_remote_file(const std::string& path) {
    return guarded(*this, path, [&](const std::shared_ptr<SshConnection>& conn) {
        return remote_files::open_file(conn, path);
    });
}

Json SSHClient::save_remote_file(const std::string& path, const std::string& content, bool sudo) {
    return guarded(*this, path, [&](const std::shared_ptr<SshConnection>& conn) {
        return remote_files::save_file(conn, path, content, sudo);
    });
}

Json SSHClient::create_remote_file(const std::string& path, bool sudo) {
    return guarded(*this, path, [&](const std::shared_ptr<SshConnection>& conn) {
        return remote_files::create_file(conn, path, sudo);
    });
}

}  // namespace tarvex
