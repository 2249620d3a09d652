#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sshutils/sftp_session.h"

// The byte forms of SFTP version 3 that SftpSession and SftpFiles both
// write and read. Internal to sshutils. Pure; any thread.
namespace tarvex::sftp_wire {

inline void put_u32(char* p, std::uint32_t v) {
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>(v >> 16);
    p[2] = static_cast<char>(v >> 8);
    p[3] = static_cast<char>(v);
}

inline std::uint32_t get_u32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

inline std::string u32_bytes(std::uint32_t v) {
    std::string out(4, '\0');
    put_u32(out.data(), v);
    return out;
}

inline std::string u64_bytes(std::uint64_t v) {
    return u32_bytes(static_cast<std::uint32_t>(v >> 32)) + u32_bytes(static_cast<std::uint32_t>(v));
}

// An SFTP string: its length, then its bytes.
inline std::string sftp_string(const std::string& text) {
    return u32_bytes(static_cast<std::uint32_t>(text.size())) + text;
}

// Version 3 attributes carrying only permission bits (flags 0: none).
inline std::string mode_attributes(std::optional<std::uint32_t> mode) {
    if (!mode)
        return u32_bytes(0);
    return u32_bytes(SSH_FILEXFER_ATTR_PERMISSIONS) + u32_bytes(*mode);
}

// Reads the fields of one SFTP reply; running past its end throws. A copy
// reads on from the same place without moving the original.
struct Reader {
    const char* p;
    const char* end;

    // The whole of `reply`, which must outlive the reader.
    static Reader of(const std::string& reply) { return Reader{reply.data(), reply.data() + reply.size()}; }

    void need(std::size_t n) const {
        if (static_cast<std::size_t>(end - p) < n)
            throw std::runtime_error("Bad SFTP reply");
    }
    std::uint8_t u8() {
        need(1);
        return static_cast<std::uint8_t>(*p++);
    }
    std::uint32_t u32() {
        need(4);
        const std::uint32_t v = get_u32(p);
        p += 4;
        return v;
    }
    std::uint64_t u64() {
        const std::uint64_t high = u32();
        return (high << 32) | u32();
    }
    std::string str() {
        const std::uint32_t n = u32();
        need(n);
        std::string s(p, n);
        p += n;
        return s;
    }
};

// Version 3 attributes, as the server sends them in a listing.
inline void read_attributes(Reader& in, SftpEntry& entry) {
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
            in.str();
            in.str();
        }
    }
}

// The entries of a NAME reply after its count, "." and ".." left out.
inline void read_names(Reader& in, std::vector<SftpEntry>& entries) {
    for (std::uint32_t n = in.u32(); n > 0; --n) {
        SftpEntry entry;
        entry.name = in.str();
        in.str();  // long name
        read_attributes(in, entry);
        if (entry.name != "." && entry.name != "..")
            entries.push_back(std::move(entry));
    }
}

}  // namespace tarvex::sftp_wire
