#pragma once

#include "sshutils/ssh_connection.h"

#include <libssh/sftp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvex {

// What the server tells about one remote path or folder entry.
struct SftpEntry {
    std::string name;
    std::uint8_t type = SSH_FILEXFER_TYPE_UNKNOWN;  // SSH_FILEXFER_TYPE_*
    std::uint64_t size = 0;
    std::uint32_t permissions = 0;  // mode bits, file type included
    std::uint32_t atime = 0;        // whole seconds
    std::uint32_t mtime = 0;

    bool is_directory() const { return type == SSH_FILEXFER_TYPE_DIRECTORY; }
    bool is_regular() const { return type == SSH_FILEXFER_TYPE_REGULAR; }
};

// One SFTP session on an SshConnection, opened by the constructor and closed
// with the object. Every request holds the connection's lock for one round
// trip (one chunk at most) and never longer, so the connection's read loop
// keeps reading the shell during a transfer; waits for pipelined reads happen
// outside the lock.
//
// Threads: one thread at a time uses an object (a transfer runs on its
// caller's thread); other threads may use the same connection meanwhile.
// Failures throw std::runtime_error with the server's status text and the
// path, or "SSH connection lost" once the connection has gone.
class SftpSession {
  public:
    explicit SftpSession(std::shared_ptr<SshConnection> conn);
    ~SftpSession();
    SftpSession(const SftpSession&) = delete;
    SftpSession& operator=(const SftpSession&) = delete;

    // The session's starting folder (what the server reports for ".").
    std::string home();
    // A leading "~/" replaced by the starting folder.
    std::string resolve(const std::string& path);

    // Attributes with links followed; throws when the server refuses.
    SftpEntry stat(const std::string& path);
    std::optional<SftpEntry> try_stat(const std::string& path);
    void mkdir(const std::string& path, std::uint32_t mode);
    // The folder's entries in the server's order, "." and ".." left out,
    // with the attributes the listing carries (links not followed).
    std::vector<SftpEntry> list(const std::string& path);
    // Lists several folders at once, their requests pipelined, so that the
    // folders of one level of a tree cost a few round trips in all. An entry
    // is null for a folder the server refused to list.
    std::vector<std::optional<std::vector<SftpEntry>>> list_many(const std::vector<std::string>& paths);
    // Sets access and modification times (whole seconds) and permission bits
    // in one request.
    void set_times_and_mode(const std::string& path, std::uint32_t atime, std::uint32_t mtime,
                            std::uint32_t mode);

    // Copies the open local file `fd` into `path` (created 0600 when new,
    // truncated when it exists) in chunks of at most 128 KiB.
    void write_file(const std::string& path, int fd);
    // Copies `path` into the local file that `open_local` opens (called once
    // the remote file is open) with several reads in flight. `known` (the
    // file's attributes from a listing) saves asking for them; gives the
    // attributes used.
    SftpEntry read_file(const std::string& path, const std::function<int()>& open_local,
                        const SftpEntry* known = nullptr);

    // Sends one request (`type` and the body after its id) and waits,
    // outside the lock, for its reply; gives the reply from its type byte on.
    // Defined in sftp_request.cpp.
    std::string round_trip(std::uint8_t type, const std::string& body);

  private:
    // The error of the last failed request, with `path`.
    std::string error_text(const SshConnection::Lock& lk, const std::string& path) const;
    // Sends one request on the session's channel; gives its id.
    std::uint32_t send_request(const SshConnection::Lock& lk, std::uint8_t type, const std::string& body);
    // One whole reply when it has arrived (read exactly, never beyond it).
    std::optional<std::string> read_reply(const SshConnection::Lock& lk);

    // Waits briefly, outside the lock, for the socket to turn readable.
    void wait_for_reply() const;
    // Takes the lock and checks the connection is still there.
    void check(const SshConnection::Lock& lk) const;

    std::shared_ptr<SshConnection> conn_;
    sftp_session sftp_ = nullptr;
    int fd_ = -1;  // the connection's socket, polled while waiting
    std::optional<std::string> home_;
    // The reply being read by read_reply.
    std::string inbox_;
    // Set when a request of ours failed half way: libssh's view of the
    // stream can no longer be trusted, so every later request is refused.
    bool broken_ = false;
};

}  // namespace tarvex
