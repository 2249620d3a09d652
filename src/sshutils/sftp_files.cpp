#include "sshutils/sftp_files.h"

#include <sys/stat.h>

#include <libssh/sftp.h>

#include <algorithm>

namespace tarvex {
namespace {

// OpenSSH's server refuses write requests of 256 KiB; 128 KiB is safe.
constexpr std::size_t kWriteChunk = 128 * 1024;

void put_u32(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v >> 24);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
}

void put_u64(std::string& out, std::uint64_t v) {
    put_u32(out, static_cast<std::uint32_t>(v >> 32));
    put_u32(out, static_cast<std::uint32_t>(v));
}

void put_string(std::string& out, const std::string& text) {
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    out += text;
}

std::string str(const std::string& text) {
    std::string out;
    put_string(out, text);
    return out;
}

std::string mode_attrs(std::optional<std::uint32_t> mode) {
    std::string out;
    if (!mode) {
        put_u32(out, 0);
        return out;
    }
    put_u32(out, SSH_FILEXFER_ATTR_PERMISSIONS);
    put_u32(out, *mode & 07777);
    return out;
}

// Reads one reply's fields; running past its end throws.
struct Reader {
    const std::string& data;
    std::size_t at = 0;

    void need(std::size_t n) const {
        if (data.size() - at < n)
            throw std::runtime_error("Bad SFTP reply");
    }
    std::uint8_t u8() {
        need(1);
        return static_cast<std::uint8_t>(data[at++]);
    }
    std::uint32_t u32() {
        need(4);
        const auto* u = reinterpret_cast<const unsigned char*>(data.data() + at);
        at += 4;
        return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
    }
    std::uint64_t u64() {
        const std::uint64_t high = u32();
        return (high << 32) | u32();
    }
    std::string text() {
        const std::uint32_t n = u32();
        need(n);
        std::string s = data.substr(at, n);
        at += n;
        return s;
    }
};

void read_attrs(Reader& in, SftpEntry& entry) {
    const std::uint32_t flags = in.u32();
    if (flags & SSH_FILEXFER_ATTR_SIZE)
        entry.size = in.u64();
    if (flags & SSH_FILEXFER_ATTR_UIDGID) {
        in.u32();
        in.u32();
    }
    if (flags & SSH_FILEXFER_ATTR_PERMISSIONS) {
        entry.permissions = in.u32();
        switch (entry.permissions & S_IFMT) {
            case S_IFDIR:
                entry.type = SSH_FILEXFER_TYPE_DIRECTORY;
                break;
            case S_IFREG:
                entry.type = SSH_FILEXFER_TYPE_REGULAR;
                break;
            case S_IFLNK:
                entry.type = SSH_FILEXFER_TYPE_SYMLINK;
                break;
            default:
                entry.type = SSH_FILEXFER_TYPE_SPECIAL;
        }
    }
    if (flags & SSH_FILEXFER_ATTR_ACMODTIME) {
        entry.atime = in.u32();
        entry.mtime = in.u32();
    }
    if (flags & SSH_FILEXFER_ATTR_EXTENDED) {
        for (std::uint32_t n = in.u32(); n > 0; --n) {
            in.text();
            in.text();
        }
    }
}

// A STATUS reply (after type and id) as an exception.
[[noreturn]] void throw_status(Reader& in, const std::string& path) {
    const std::uint32_t code = in.u32();
    std::string message;
    try {
        message = in.text();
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
    Reader in{reply};
    const std::uint8_t type = in.u8();
    in.u32();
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
    Reader again{reply, in.at};
    if (again.u32() != SSH_FX_OK)
        throw_status(in, path);
}

SftpEntry SftpFiles::attrs_request(std::uint8_t type, const std::string& body, const std::string& path) {
    const std::string reply = session_.round_trip(type, body);
    Reader in = expect(reply, SSH_FXP_ATTRS, path);
    SftpEntry entry;
    read_attrs(in, entry);
    return entry;
}

SftpEntry SftpFiles::stat(const std::string& path) {
    return attrs_request(SSH_FXP_STAT, str(path), path);
}

SftpEntry SftpFiles::lstat(const std::string& path) {
    return attrs_request(SSH_FXP_LSTAT, str(path), path);
}

std::optional<SftpEntry> SftpFiles::stat_if_exists(const std::string& path) {
    try {
        return stat(path);
    } catch (const SftpStatusError& e) {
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
    const std::string reply = session_.round_trip(SSH_FXP_REALPATH, str(path));
    Reader in = expect(reply, SSH_FXP_NAME, path);
    if (in.u32() < 1)
        throw std::runtime_error("Bad SFTP reply");
    return in.text();
}

void SftpFiles::mkdir(const std::string& path) {
    expect_ok(SSH_FXP_MKDIR, str(path) + mode_attrs(std::nullopt), path);
}

std::vector<SftpEntry> SftpFiles::list(const std::string& path) {
    const std::string opened = session_.round_trip(SSH_FXP_OPENDIR, str(path));
    Reader open_reply = expect(opened, SSH_FXP_HANDLE, path);
    const std::string handle = open_reply.text();
    std::vector<SftpEntry> entries;
    std::optional<SftpStatusError> failure;
    try {
        for (;;) {
            const std::string reply = session_.round_trip(SSH_FXP_READDIR, str(handle));
            Reader in{reply};
            const std::uint8_t type = in.u8();
            in.u32();
            if (type == SSH_FXP_STATUS) {
                Reader code{reply, in.at};
                if (code.u32() == SSH_FX_EOF)
                    break;
                throw_status(in, path);
            }
            if (type != SSH_FXP_NAME)
                throw std::runtime_error("Bad SFTP reply");
            for (std::uint32_t n = in.u32(); n > 0; --n) {
                SftpEntry entry;
                entry.name = in.text();
                in.text();  // the long name
                read_attrs(in, entry);
                if (entry.name != "." && entry.name != "..")
                    entries.push_back(std::move(entry));
            }
        }
    } catch (const SftpStatusError& e) {
        failure = e;
    }
    expect_ok(SSH_FXP_CLOSE, str(handle), path);
    if (failure)
        throw *failure;
    return entries;
}

void SftpFiles::remove(const std::string& path) {
    expect_ok(SSH_FXP_REMOVE, str(path), path);
}

void SftpFiles::rename(const std::string& from, const std::string& to) {
    try {
        expect_ok(SSH_FXP_EXTENDED, str("posix-rename@openssh.com") + str(from) + str(to), to);
    } catch (const SftpStatusError& e) {
        if (e.code() != SSH_FX_OP_UNSUPPORTED)
            throw;
        expect_ok(SSH_FXP_RENAME, str(from) + str(to), to);
    }
}

void SftpFiles::set_mode(const std::string& path, std::uint32_t mode) {
    expect_ok(SSH_FXP_SETSTAT, str(path) + mode_attrs(mode), path);
}

std::string SftpFiles::open(const std::string& path, std::uint32_t flags, std::optional<std::uint32_t> mode) {
    std::string body = str(path);
    put_u32(body, flags);
    body += mode_attrs(mode);
    const std::string reply = session_.round_trip(SSH_FXP_OPEN, body);
    Reader in = expect(reply, SSH_FXP_HANDLE, path);
    return in.text();
}

void SftpFiles::write(const std::string& handle, std::uint64_t offset, const std::string& data,
                      const std::string& path) {
    std::size_t done = 0;
    do {
        const std::size_t n = std::min(kWriteChunk, data.size() - done);
        std::string body = str(handle);
        put_u64(body, offset + done);
        put_string(body, data.substr(done, n));
        expect_ok(SSH_FXP_WRITE, body, path);
        done += n;
    } while (done < data.size());
}

std::string SftpFiles::read(const std::string& handle, std::uint64_t offset, std::uint32_t length,
                            const std::string& path) {
    std::string body = str(handle);
    put_u64(body, offset);
    put_u32(body, length);
    const std::string reply = session_.round_trip(SSH_FXP_READ, body);
    Reader in{reply};
    const std::uint8_t type = in.u8();
    in.u32();
    if (type == SSH_FXP_DATA)
        return in.text();
    if (type != SSH_FXP_STATUS)
        throw std::runtime_error("Bad SFTP reply");
    Reader code{reply, in.at};
    if (code.u32() == SSH_FX_EOF)
        return {};
    throw_status(in, path);
}

SftpEntry SftpFiles::fstat(const std::string& handle, const std::string& path) {
    return attrs_request(SSH_FXP_FSTAT, str(handle), path);
}

void SftpFiles::fset_mode(const std::string& handle, std::uint32_t mode, const std::string& path) {
    expect_ok(SSH_FXP_FSETSTAT, str(handle) + mode_attrs(mode), path);
}

void SftpFiles::close(const std::string& handle, const std::string& path) {
    expect_ok(SSH_FXP_CLOSE, str(handle), path);
}

}  // namespace tarvex
