// The file transfer operations of SSHClient.

#include "sshutils/sftp_session.h"
#include "sshutils/sftp_transfer.h"
#include "sshutils/ssh_client.h"
#include "sshutils/ssh_connect.h"

#include <filesystem>
#include <iostream>

namespace tarvex {

namespace fs = std::filesystem;

namespace {

// The longest wait for running tasks and the pause between two looks: about 50 looks before a
// transfer is refused.
constexpr auto kIdleWait = std::chrono::seconds(5);
constexpr auto kIdlePoll = std::chrono::milliseconds(100);

}  // namespace

// Returns the reason for a refusal, or nullopt when the transfer may start. upload and download
// call it before anything else. It blocks the calling thread, first for a reconnect if the
// transport is dead, then while tasks are still running.
std::optional<std::string> SSHClient::prepare_transfer() {
    if (!client())
        return "No server connection";
    // A connection lost first: the shell it had holds no task any more, and
    // a new one is only as busy as its opening.
    if (!is_transport_alive()) {
        // Whether this worked is read from client() afterwards: a null connection means there is
        // still no server to talk to.
        reconnect();
        if (!client())
            return "No server connection";
    }
    // The deadline is set after the reconnect, so the time spent on connecting does not shorten
    // the wait for tasks.
    const auto give_up = Clock::now() + kIdleWait;
    // The tasks are looked at before the clock, so an idle client passes without sleeping.
    while (!areAllTasksDone()) {
        if (Clock::now() >= give_up)
            return "Please wait until all tasks are done";
        std::this_thread::sleep_for(kIdlePoll);
    }
    return std::nullopt;
}

TransferResult SSHClient::upload(const std::string& local_path, const std::string& remote_path,
                                 const std::optional<std::string>& excludes) {
    if (auto refusal = prepare_transfer())
        return TransferResult::failure(*refusal, false);
    std::string local = local_path;
    // Only a leading "~/" is expanded and then made canonical, which resolves symbolic links and
    // "..". When that fails, as for a missing path, the expanded text is kept and appears in the
    // "not found" message below.
    if (local.starts_with("~/")) {
        local = expand_home(local);
        std::error_code ec;
        const auto canonical = fs::canonical(local, ec);
        if (!ec)
            local = canonical.string();
    }
    // Progress and error text go to onChannelString. The lambda holds a bare this, so the client
    // must stay alive until the transfer returns.
    auto receiver = [this](const std::string& text) { onChannelString(text); };
    std::error_code ec;
    // With an error_code, a missing path does not throw here: both type tests below are false and
    // the function falls through to its last return. A socket or device ends there too.
    const auto status = fs::status(local, ec);
    try {
        if (fs::is_directory(status))
            return upload_directory(local, remote_path, receiver, excludes);
        if (fs::is_regular_file(status))
            return upload_file(local, remote_path, receiver);
    } catch (const std::exception& e) {
        // The connection lost on the way, as for a download.
        std::cerr << "upload (" << local << "): " << e.what() << std::endl;
        receiver("\r\n" + std::string(e.what()) + "\r\n");
        return TransferResult::failure(e.what());
    }
    return TransferResult::failure("Local path not found: " + local);
}

TransferResult SSHClient::download(const std::string& remote_path, const std::string& local_path,
                                   const std::optional<std::string>& excludes) {
    if (auto refusal = prepare_transfer())
        return TransferResult::failure(*refusal, false);
    const std::string local = local_path.starts_with("~/") ? expand_home(local_path) : local_path;
    auto receiver = [this](const std::string& text) { onChannelString(text); };
    try {
        bool folder;
        {
            // The inner block destroys the session used for the stat, and drops this reference to
            // the connection, before the transfer itself begins.
            auto conn = client();
            if (!conn)
                throw std::runtime_error("No server connection");
            SftpSession session(conn);
            folder = session.stat(session.resolve(remote_path)).is_directory();
        }
        // The type of the remote path picks the method; a path that is not a directory is handled
        // as a file.
        if (folder)
            return download_directory(remote_path, local, receiver, excludes);
        return download_file(remote_path, local, receiver);
    } catch (const std::exception& e) {
        std::cerr << "download (" << remote_path << "): " << e.what() << std::endl;
        receiver("\r\n" + std::string(e.what()) + "\r\n");
        return TransferResult::failure(e.what());
    }
}

// The connection is fetched again here, because it may have gone since prepare_transfer looked.
TransferResult SSHClient::upload_file(const std::string& local_path, const std::string& remote_path,
                                      ProgressReceiver callback) {
    auto conn = client();
    if (!conn)
        return TransferResult::failure("No server connection");
    return SftpTransfer(conn, std::move(callback)).upload_file(local_path, remote_path);
}

TransferResult SSHClient::download_file(const std::string& remote_path, const std::string& local_path,
                                        ProgressReceiver callback) {
    auto conn = client();
    if (!conn)
        return TransferResult::failure("No server connection");
    return SftpTransfer(conn, std::move(callback)).download_file(remote_path, local_path);
}

TransferResult SSHClient::upload_directory(const std::string& local_path, const std::string& remote_path,
                                           ProgressReceiver callback,
                                           const std::optional<std::string>& excludes) {
    return SftpTransfer(client(), std::move(callback)).upload_directory(local_path, remote_path, excludes);
}

TransferResult SSHClient::download_directory(const std::string& remote_path, const std::string& local_path,
                                             ProgressReceiver callback,
                                             const std::optional<std::string>& excludes) {
    return SftpTransfer(client(), std::move(callback)).download_directory(remote_path, local_path, excludes);
}

}  // namespace tarvex
