#pragma once

#include "sshutils/sftp_session.h"
#include "sshutils/ssh_connection.h"
#include "sshutils/transfer_result.h"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvex {

// Copies files and folder trees between this machine and a server over SFTP
// sessions on an open connection. Folder copies are incremental (a file is
// copied when the destination lacks it, is older by whole seconds or differs
// in size) and leave out entries by exact name. Every copied item is announced
// to the receiver as CR LF "source -> destination"; failures as CR LF text
// CR LF. Each operation opens and closes its own SFTP session. A download
// writes only below its destination: a listed name that is not one plain
// component ("..", "a/b", "/etc/x", empty, with a NUL) is skipped with an
// error line. A download never sets the setuid and setgid bits. In a web
// host local links are not followed: a tree's links are skipped with an
// error line, on the way up and down.
//
// Threads: an object belongs to the thread that made it; the receiver is
// called on that thread. Several objects may work on one connection at once.
class SftpTransfer {
  public:
    using Receiver = std::function<void(const std::string&)>;

    // Without a receiver, progress goes to standard output.
    SftpTransfer(std::shared_ptr<SshConnection> conn, Receiver receiver);

    // The nine fixed names, then `excludes` split at every single blank.
    static std::vector<std::string> exclusion_list(const std::optional<std::string>& excludes);
    // Creates `path` (and missing parents first) unless the server can stat
    // it. Throws the server's error text when a folder cannot be made.
    static void ensureExists(SftpSession& session, const std::string& path);

    // Single files: always copied; failures come back as `errinfo`.
    TransferResult upload_file(const std::string& local_path, const std::string& remote_path);
    TransferResult download_file(const std::string& remote_path, const std::string& local_path);
    // Folder trees: `count` and `size` only. A failure on one file ends the
    // walk of its folder (reported to the receiver); a folder that cannot be
    // listed or created ends the whole copy with an exception.
    TransferResult upload_directory(const std::string& local_path, const std::string& remote_path,
                                    const std::optional<std::string>& excludes);
    TransferResult download_directory(const std::string& remote_path, const std::string& local_path,
                                      const std::optional<std::string>& excludes);

  private:
    struct Totals {
        std::int64_t count = 0;
        std::int64_t size = 0;
    };
    // Identity of a local folder, to notice a link that leads back up.
    using FolderId = std::pair<dev_t, ino_t>;

    void walk_up(SftpSession& session, const std::filesystem::path& local, const std::string& remote,
                 Totals& totals, std::vector<FolderId>& ancestors,
                 std::optional<std::vector<SftpEntry>> known = std::nullopt);
    // `known`: the folder's listing when it was fetched ahead.
    void walk_down(SftpSession& session, const std::string& remote, const std::filesystem::path& local,
                   Totals& totals, std::optional<std::vector<SftpEntry>> known = std::nullopt);
    bool excluded(const std::string& name) const;

    void progress(const std::string& from, const std::string& to) const;
    void error_line(const std::string& text) const;
    void emit(const std::string& text) const;

    std::shared_ptr<SshConnection> conn_;
    Receiver receiver_;
    std::vector<std::string> exclusions_;
    // The folder a download fills; nothing is written outside it.
    std::filesystem::path root_;
    bool follow_links_;
};

// Remote paths: folder and name joined by one "/", and the parent (the part
// before the last "/", "" when there is none).
std::string remote_join(const std::string& folder, const std::string& name);
std::string remote_parent(const std::string& path);
std::string remote_name(const std::string& path);

}  // namespace tarvex
