#pragma once

#include "sshutils/ssh_channel.h"
#include "sshutils/ssh_connection.h"
#include "sshutils/wakeup.h"

#include <libssh/sftp.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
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
// with the object. The protocol (version 3) is spoken here over a channel of
// the connection: each request is sent under the connection's lock and its
// reply read under it, and every wait for the server happens outside it, so a
// stalled server holds up only this object's caller, and closing the
// connection ends the wait. Transfers keep several requests in flight.
//
// Threads: one thread at a time uses an object (a transfer runs on its
// caller's thread); other threads may use the same connection meanwhile.
// Failures throw std::runtime_error with the server's status text and the
// path, or "SSH connection lost" once the connection has gone. A reply that
// breaks the protocol ("Bad SFTP reply") leaves the session unusable.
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
    // is null for a folder the server refused to list. Both throw
    // kAnswerTooLargeText (sshutils/answer_limit.h) when the names of one
    // call pass kMaxAnswerBytes.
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

    // Reads the open folder `handle` with several READDIR requests in flight
    // and hands each reply (from its type byte on) to `take` in request
    // order, until `take` answers false (at the end, or a refusal it has
    // taken); replies to the requests still in flight then are dropped.
    void read_folder(const std::string& handle, const std::function<bool(const std::string&)>& take);

    // Sends one request (`type` and the body after its id) and waits,
    // outside the lock, for its reply; gives the reply from its type byte on.
    std::string round_trip(std::uint8_t type, const std::string& body) { return call(type, body); }

  private:
    // Sends one request on the session's channel; gives its id.
    std::uint32_t send_request(const SshConnection::Lock& lk, std::uint8_t type, const std::string& body);
    // Writes one whole packet; false when the channel window is too small
    // for it now.
    bool send_packet(const SshConnection::Lock& lk, const std::string& packet);
    // One whole reply (its type first) when it has arrived, read exactly,
    // never beyond it. Replies to ignored requests are skipped.
    std::optional<std::string> read_reply(const SshConnection::Lock& lk);
    // Sends one request and waits, outside the lock, for its reply.
    std::string call(std::uint8_t type, const std::string& body);
    // The reply of call() when it is a STATUS; throws its text with `path`
    // unless it says OK.
    static void expect_ok(const std::string& reply, const std::string& path);
    std::string open_handle(const std::string& path, std::uint32_t flags, std::uint32_t mode);
    // Closes a handle and checks the server's answer, where a server reports
    // a write that failed late (a quota, a network file system).
    void close_handle(const std::string& handle, const std::string& path);
    // Closes a handle on an error path: the answer is not awaited.
    void drop_handle(const std::string& handle) noexcept;
    // The attributes in an ATTRS reply.
    static SftpEntry attributes_of(const std::string& reply, const std::string& path);

    // Waits outside the lock for the socket to turn readable or for our
    // channel's traffic read by another thread.
    void wait_for_reply() const;
    // Checks, under the lock, that the connection and the session are usable.
    void check(const SshConnection::Lock& lk) const;

    std::shared_ptr<SshConnection> conn_;
    std::shared_ptr<SshChannel> channel_;
    // Watches channel_: signalled when another thread reads its traffic.
    const std::shared_ptr<Wakeup> wake_ = std::make_shared<Wakeup>();
    std::uint32_t last_id_ = 0;
    std::optional<std::string> home_;
    // The reply being read by read_reply.
    std::string inbox_;
    // Requests whose replies are read and dropped (closes on error paths,
    // reads of an abandoned download).
    std::unordered_set<std::uint32_t> ignored_;
    // Set when a request of ours failed half way or a reply broke the
    // protocol: the stream can no longer be trusted, so every later request
    // is refused.
    bool broken_ = false;
};

}  // namespace tarvex
