/*
 * Builds the body of a single SFTP request, sends it through the session's round_trip and turns
 * the reply into a value or an exception. Requests that return nothing go through expect_ok,
 * attribute requests through attrs_request, and both lean on expect, which checks the reply's type
 * and turns a refusal into SftpStatusError. The file methods work on a handle: open returns it,
 * read, write, fstat and fset_mode take it, and the caller must end with close. Their path
 * argument serves the error text only.
 */
#include "sshutils/sftp_files.h"

#include <libssh/sftp.h>

#include <algorithm>

#include "sshutils/sftp_wire.h"

namespace tarvex {
namespace {

using namespace sftp_wire;

// OpenSSH's server refuses write requests of 256 KiB; 128 KiB is safe.
constexpr std::size_t kWriteChunk = 128 * 1024;

// Permission bits only: the file type bits are never sent.
std::string mode_attrs(std::optional<std::uint32_t> mode) {
    // The mask drops the type bits, so 0100644 is sent as 0644. An unset mode stays unset instead
    // of becoming 0.
    return mode_attributes(mode ? std::optional(*mode & 07777) : std::nullopt);
}

// A STATUS reply (after type and id) as an exception.
[[noreturn]] void throw_status(Reader& in, const std::string& path) {
    // The caller has already read the type and id, so the status code is next. A reply without a
    // readable message still gives an exception with its code: status 4 on "/a" becomes "SFTP
    // error 4: /a".
    const std::uint32_t code = in.u32();
    std::string message;
    try {
        message = in.str();
    } catch (const std::runtime_error&) {
    }
    if (code == SSH_FX_PERMISSION_DENIED)
        throw SftpStatusError(code, "Permission denied");
    if (message.empty())
        message = "SFTP error " + std::to_string(code);
    throw SftpStatusError(code, path.empty() ? message : message + ": " + path);
}

// The reply after its type byte and id, checked to be `want` (a STATUS
// reply of another kind is thrown).
Reader expect(const std::string& reply, std::uint8_t want, const std::string& path) {
    // The returned Reader points into `reply`, so callers keep the reply in a named variable for
    // as long as they parse it.
    Reader in = Reader::of(reply);
    const std::uint8_t type = in.u8();
    in.u32();
    // This test comes before the one for STATUS: a caller that wants a STATUS gets it back
    // unthrown, whatever its code, and judges the code itself.
    if (type == want)
        return in;
    if (type == SSH_FXP_STATUS)
        throw_status(in, path);
    throw std::runtime_error("Bad SFTP reply");
}

}  // namespace

void SftpFiles::expect_ok(std::uint8_t type, const std::string& body, const std::string& path) {
    const std::string reply = session_.round_trip(type, body);
    Reader in = expect(reply, SSH_FXP_STATUS, path);
    // The code is read from a copy, so that `in` still stands before it when throw_status reads
    // the same code again.
    Reader again = in;
    if (again.u32() != SSH_FX_OK)
        throw_status(in, path);
}

SftpEntry SftpFiles::attrs_request(std::uint8_t type, const std::string& body, const std::string& path) {
    const std::string reply = session_.round_trip(type, body);
    Reader in = expect(reply, SSH_FXP_ATTRS, path);
    SftpEntry entry;
    read_attributes(in, entry);
    return entry;
}

SftpEntry SftpFiles::stat(const std::string& path) {
    return attrs_request(SSH_FXP_STAT, sftp_string(path), path);
}

SftpEntry SftpFiles::lstat(const std::string& path) {
    return attrs_request(SSH_FXP_LSTAT, sftp_string(path), path);
}

std::optional<SftpEntry> SftpFiles::stat_if_exists(const std::string& path) {
    try {
        return stat(path);
    } catch (const SftpStatusError& e) {
        // Only this code means absence. A refusal such as "Permission denied" goes on to the
        // caller, who would otherwise take an unreadable path for a missing one.
        if (e.code() == SSH_FX_NO_SUCH_FILE)
            return std::nullopt;
        throw;
    }
}

std::optional<SftpEntry> SftpFiles::lstat_if_exists(const std::string& path) {
    try {
        return lstat(path);
    } catch (const SftpStatusError& e) {
        if (e.code() == SSH_FX_NO_SUCH_FILE)
            return std::nullopt;
        throw;
    }
}

std::string SftpFiles::realpath(const std::string& path) {
    const std::string reply = session_.round_trip(SSH_FXP_REALPATH, sftp_string(path));
    Reader in = expect(reply, SSH_FXP_NAME, path);
    // A NAME reply starts with its number of names. The first name is the answer; what follows it
    // is left unread.
    if (in.u32() < 1)
        throw std::runtime_error("Bad SFTP reply");
    return in.str();
}

void SftpFiles::mkdir(const std::string& path, std::optional<std::uint32_t> mode) {
    expect_ok(SSH_FXP_MKDIR, sftp_string(path) + mode_attrs(mode), path);
}

std::vector<SftpEntry> SftpFiles::list(const std::string& path) {
    const std::string opened = session_.round_trip(SSH_FXP_OPENDIR, sftp_string(path));
    Reader open_reply = expect(opened, SSH_FXP_HANDLE, path);
    const std::string handle = open_reply.str();
    std::vector<SftpEntry> entries;
    // A refusal is kept here rather than thrown at once, so that the folder handle is closed on
    // the server first.
    std::optional<SftpStatusError> failure;
    try {
        session_.read_folder(handle, [&](const std::string& reply) {
            Reader in = Reader::of(reply);
            const std::uint8_t type = in.u8();
            in.u32();
            if (type == SSH_FXP_STATUS) {
                // Read from a copy: if the code is not end-of-folder, throw_status needs it again.
                // Returning false tells read_folder to stop asking.
                Reader code = in;
                if (code.u32() == SSH_FX_EOF)
                    return false;
                throw_status(in, path);
            }
            if (type != SSH_FXP_NAME)
                throw std::runtime_error("Bad SFTP reply");
            read_names(in, entries);
            return true;
        });
    } catch (const SftpStatusError& e) {
        failure = e;
    }
    expect_ok(SSH_FXP_CLOSE, sftp_string(handle), path);
    if (failure)
        throw *failure;
    return entries;
}

void SftpFiles::remove(const std::string& path) {
    expect_ok(SSH_FXP_REMOVE, sftp_string(path), path);
}

void SftpFiles::rmdir(const std::string& path) {
    expect_ok(SSH_FXP_RMDIR, sftp_string(path), path);
}

void SftpFiles::rename(const std::string& from, const std::string& to) {
    try {
        expect_ok(SSH_FXP_EXTENDED,
                  sftp_string("posix-rename@openssh.com") + sftp_string(from) + sftp_string(to), to);
    } catch (const SftpStatusError& e) {
        // Only a server without the extension gets the plain request. Any other refusal is about
        // the files themselves and is passed on.
        if (e.code() != SSH_FX_OP_UNSUPPORTED)
            throw;
        expect_ok(SSH_FXP_RENAME, sftp_string(from) + sftp_string(to), to);
    }
}

void SftpFiles::set_mode(const std::string& path, std::uint32_t mode) {
    expect_ok(SSH_FXP_SETSTAT, sftp_string(path) + mode_attrs(mode), path);
}

std::string SftpFiles::open(const std::string& path, std::uint32_t flags, std::optional<std::uint32_t> mode) {
    // The field order is fixed by the protocol: path, open flags, attributes. With `mode` unset
    // the attributes carry no permission bits.
    const std::string body = sftp_string(path) + u32_bytes(flags) + mode_attrs(mode);
    const std::string reply = session_.round_trip(SSH_FXP_OPEN, body);
    Reader in = expect(reply, SSH_FXP_HANDLE, path);
    return in.str();
}

void SftpFiles::write(const std::string& handle, std::uint64_t offset, const std::string& data,
                      const std::string& path) {
    std::size_t done = 0;
    // The body runs at least once, so empty data still sends one empty WRITE and a bad handle is
    // noticed. 300 KiB at offset 0 goes as 128 KiB at 0, 128 KiB at 131072 and 44 KiB at 262144,
    // each confirmed before the next is sent.
    do {
        const std::size_t n = std::min(kWriteChunk, data.size() - done);
        const std::string body =
            sftp_string(handle) + u64_bytes(offset + done) + sftp_string(data.substr(done, n));
        expect_ok(SSH_FXP_WRITE, body, path);
        done += n;
    } while (done < data.size());
}

std::string SftpFiles::read(const std::string& handle, std::uint64_t offset, std::uint32_t length,
                            const std::string& path) {
    const std::string body = sftp_string(handle) + u64_bytes(offset) + u32_bytes(length);
    const std::string reply = session_.round_trip(SSH_FXP_READ, body);
    // Parsed here and not by expect, because two types are valid: DATA with the bytes, and STATUS,
    // where end-of-file is a normal answer. The reply may hold fewer bytes than asked for, so a
    // caller continues from the length it got.
    Reader in = Reader::of(reply);
    const std::uint8_t type = in.u8();
    in.u32();
    if (type == SSH_FXP_DATA)
        return in.str();
    if (type != SSH_FXP_STATUS)
        throw std::runtime_error("Bad SFTP reply");
    Reader code = in;
    if (code.u32() == SSH_FX_EOF)
        return {};
    throw_status(in, path);
}

SftpEntry SftpFiles::fstat(const std::string& handle, const std::string& path) {
    return attrs_request(SSH_FXP_FSTAT, sftp_string(handle), path);
}

void SftpFiles::fset_mode(const std::string& handle, std::uint32_t mode, const std::string& path) {
    expect_ok(SSH_FXP_FSETSTAT, sftp_string(handle) + mode_attrs(mode), path);
}

void SftpFiles::close(const std::string& handle, const std::string& path) {
    expect_ok(SSH_FXP_CLOSE, sftp_string(handle), path);
}

}  // namespace tarvex
