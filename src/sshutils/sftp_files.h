#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sshutils/sftp_session.h"

namespace tarvex {

// A refused SFTP request: the server's status code and a text for the user
// ("Permission denied" as it stands; other refusals with the path).
class SftpStatusError : public std::runtime_error {
  public:
    SftpStatusError(std::uint32_t code, const std::string& text) : std::runtime_error(text), code_(code) {}
    std::uint32_t code() const { return code_; }

  private:
    std::uint32_t code_;
};

// The single SFTP requests of remote file editing, each one request and its
// reply through SftpSession::round_trip, so no wait for the server happens
// under the connection's lock. Failures throw SftpStatusError for a refusal,
// std::runtime_error for a broken session or connection.
//
// Threads: as the SftpSession it uses (one thread at a time).
class SftpFiles {
  public:
    explicit SftpFiles(SftpSession& session) : session_(session) {}

    // Attributes with links followed (stat) or of the link itself (lstat).
    SftpEntry stat(const std::string& path);
    SftpEntry lstat(const std::string& path);
    // Nothing when the server answers "no such file".
    std::optional<SftpEntry> stat_if_exists(const std::string& path);
    std::optional<SftpEntry> lstat_if_exists(const std::string& path);
    // The server's canonical form of `path` (links resolved by OpenSSH).
    std::string realpath(const std::string& path);
    // `mode` unset: the server's default bits.
    void mkdir(const std::string& path, std::optional<std::uint32_t> mode = std::nullopt);
    // The folder's entries with their listing attributes, server order,
    // "." and ".." left out.
    std::vector<SftpEntry> list(const std::string& path);
    void remove(const std::string& path);
    // An empty folder only; the server refuses one with entries.
    void rmdir(const std::string& path);
    // Replaces `to` atomically (posix-rename@openssh.com; plain rename where
    // the server lacks it).
    void rename(const std::string& from, const std::string& to);
    void set_mode(const std::string& path, std::uint32_t mode);

    // Open flags: SSH_FXF_* bits.
    std::string open(const std::string& path, std::uint32_t flags, std::optional<std::uint32_t> mode);
    // Writes all of `data` at `offset` in chunks of at most 128 KiB.
    void write(const std::string& handle, std::uint64_t offset, const std::string& data,
               const std::string& path);
    // Up to `length` bytes at `offset`; empty at the end of the file.
    std::string read(const std::string& handle, std::uint64_t offset, std::uint32_t length,
                     const std::string& path);
    SftpEntry fstat(const std::string& handle, const std::string& path);
    void fset_mode(const std::string& handle, std::uint32_t mode, const std::string& path);
    // Closing is checked: the server reports write-back failures here.
    void close(const std::string& handle, const std::string& path);

  private:
    // Sends a request and expects a STATUS reply of OK.
    void expect_ok(std::uint8_t type, const std::string& body, const std::string& path);
    SftpEntry attrs_request(std::uint8_t type, const std::string& body, const std::string& path);

    SftpSession& session_;
};

}  // namespace tarvex
