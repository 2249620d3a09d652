#include "sshutils/sftp_session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace tarvex {

namespace {

// OpenSSH's server refuses write requests of 256 KiB; 128 KiB is safe.
constexpr std::size_t kWriteChunk = 128 * 1024;
constexpr std::uint32_t kReadChunk = 64 * 1024;
constexpr std::size_t kWritesInFlight = 12;
// A WRITE request before its handle and data: length, type, id, handle
// length; after the handle: offset and data length.
constexpr std::size_t kWriteHeader = 4 + 1 + 4 + 4 + 8 + 4;
constexpr std::size_t kMaxReply = 256 * 1024;
constexpr std::size_t kFoldersInFlight = 64;
constexpr std::size_t kReadsInFlight = 16;
// The connection's read loop takes the lock after each of our requests and
// may move our replies into libssh's buffers, after which the socket does
// not wake us; so a wait for a reply is a short poll, retried.
constexpr long kReplyWaitNanos = 100'000;

const char* status_text(int code) {
    switch (code) {
        case SSH_FX_EOF:
            return "End of file";
        case SSH_FX_NO_SUCH_FILE:
            return "No such file";
        case SSH_FX_PERMISSION_DENIED:
            return "Permission denied";
        case SSH_FX_FAILURE:
            return "Failure";
        case SSH_FX_BAD_MESSAGE:
            return "Bad message";
        case SSH_FX_NO_CONNECTION:
            return "No connection";
        case SSH_FX_CONNECTION_LOST:
            return "Connection lost";
        case SSH_FX_OP_UNSUPPORTED:
            return "Operation unsupported";
        case SSH_FX_INVALID_HANDLE:
            return "Invalid handle";
        case SSH_FX_NO_SUCH_PATH:
            return "No such path";
        case SSH_FX_FILE_ALREADY_EXISTS:
            return "File already exists";
        case SSH_FX_WRITE_PROTECT:
            return "Write protected";
        case SSH_FX_NO_MEDIA:
            return "No media";
        default:
            return nullptr;
    }
}

SftpEntry to_entry(sftp_attributes attr) {
    SftpEntry entry;
    if (attr->name)
        entry.name = attr->name;
    entry.type = attr->type;
    entry.size = attr->size;
    entry.permissions = attr->permissions;
    entry.atime = attr->atime;
    entry.mtime = attr->mtime;
    return entry;
}

void put_u32(char* p, std::uint32_t v) {
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>(v >> 16);
    p[2] = static_cast<char>(v >> 8);
    p[3] = static_cast<char>(v);
}

std::uint32_t get_u32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

// An SFTP string: its length, then its bytes.
std::string sftp_string(const std::string& text) {
    std::string out(4, '\0');
    put_u32(out.data(), static_cast<std::uint32_t>(text.size()));
    return out + text;
}

// Reads the fields of one SFTP reply; running past its end throws.
struct Reader {
    const char* p;
    const char* end;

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
void read_attributes(Reader& in, SftpEntry& entry) {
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

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void write_all_at(int fd, const char* data, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw_errno("Cannot write the local file");
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

}  // namespace

SftpSession::SftpSession(std::shared_ptr<SshConnection> conn) : conn_(std::move(conn)) {
    SshConnection::Lock lk(*conn_);
    if (!lk.alive())
        throw std::runtime_error("SSH connection lost");
    sftp_ = sftp_new(lk.session());
    if (!sftp_)
        throw std::runtime_error(std::string("Cannot open an SFTP session: ") + ssh_get_error(lk.session()));
    if (sftp_init(sftp_) != SSH_OK) {
        const std::string text = std::string("Cannot open an SFTP session: ") + ssh_get_error(lk.session());
        sftp_free(sftp_);
        sftp_ = nullptr;
        throw std::runtime_error(text);
    }
    fd_ = ssh_get_fd(lk.session());
}

SftpSession::~SftpSession() {
    SshConnection::Lock lk(*conn_);
    // A disconnect has freed the session's channel already.
    if (lk.disconnected())
        sftp_->channel = nullptr;
    sftp_free(sftp_);
}

void SftpSession::wait_for_reply() const {
    pollfd p{fd_, POLLIN, 0};
    const timespec wait{0, kReplyWaitNanos};
    ::ppoll(&p, 1, &wait, nullptr);
}

void SftpSession::check(const SshConnection::Lock& lk) const {
    if (lk.disconnected() || !lk.alive())
        throw std::runtime_error("SSH connection lost");
    if (broken_)
        throw std::runtime_error("SFTP session out of step");
}

std::uint32_t SftpSession::send_request(const SshConnection::Lock& lk, std::uint8_t type,
                                        const std::string& body) {
    const std::uint32_t id = ++sftp_->id_counter;
    std::string packet(9, '\0');
    put_u32(packet.data(), static_cast<std::uint32_t>(5 + body.size()));
    packet[4] = static_cast<char>(type);
    put_u32(packet.data() + 5, id);
    packet += body;
    if (ssh_channel_write(sftp_->channel, packet.data(), static_cast<std::uint32_t>(packet.size())) !=
        static_cast<int>(packet.size())) {
        broken_ = true;
        throw std::runtime_error(error_text(lk, ""));
    }
    return id;
}

std::optional<std::string> SftpSession::read_reply(const SshConnection::Lock& lk) {
    for (;;) {
        const std::size_t want = inbox_.size() < 4 ? 4 : 4 + get_u32(inbox_.data());
        if (want > kMaxReply) {
            broken_ = true;
            throw std::runtime_error("Bad SFTP reply");
        }
        if (inbox_.size() == want && want > 4) {
            std::string reply = inbox_.substr(4);
            inbox_.clear();
            return reply;
        }
        char chunk[16384];
        const int r = ssh_channel_read_nonblocking(
            sftp_->channel, chunk, static_cast<std::uint32_t>(std::min(sizeof chunk, want - inbox_.size())),
            0);
        if (r < 0 || (r == 0 && (!lk.alive() || ssh_channel_is_eof(sftp_->channel)))) {
            broken_ = true;
            throw std::runtime_error("SSH connection lost");
        }
        if (r == 0)
            return std::nullopt;
        inbox_.append(chunk, static_cast<std::size_t>(r));
    }
}

std::vector<std::optional<std::vector<SftpEntry>>> SftpSession::list_many(
    const std::vector<std::string>& paths) {
    // Each folder goes OPENDIR -> READDIR... -> CLOSE; every folder's
    // requests are in flight together.
    enum class Step { kOpen, kRead, kClose };
    struct Pending {
        std::size_t folder;
        Step step;
    };
    std::vector<std::optional<std::vector<SftpEntry>>> result(paths.size());
    std::vector<std::string> handles(paths.size());
    std::unordered_map<std::uint32_t, Pending> pending;
    std::size_t next = 0;
    for (;;) {
        bool progressed = false;
        {
            SshConnection::Lock lk(*conn_);
            check(lk);
            while (next < paths.size() && pending.size() < kFoldersInFlight) {
                pending[send_request(lk, SSH_FXP_OPENDIR, sftp_string(paths[next]))] = {next, Step::kOpen};
                result[next].emplace();
                ++next;
                progressed = true;
            }
            if (pending.empty())
                break;
            while (auto reply = read_reply(lk)) {
                progressed = true;
                Reader in{reply->data(), reply->data() + reply->size()};
                const std::uint8_t type = in.u8();
                const std::uint32_t id = in.u32();
                auto it = pending.find(id);
                if (it == pending.end()) {
                    broken_ = true;
                    throw std::runtime_error("Bad SFTP reply");
                }
                const Pending was = it->second;
                pending.erase(it);
                auto& entries = result[was.folder];
                if (type == SSH_FXP_HANDLE && was.step == Step::kOpen) {
                    handles[was.folder] = in.str();
                    pending[send_request(lk, SSH_FXP_READDIR, sftp_string(handles[was.folder]))] = {
                        was.folder, Step::kRead};
                } else if (type == SSH_FXP_NAME && was.step == Step::kRead) {
                    for (std::uint32_t n = in.u32(); n > 0; --n) {
                        SftpEntry entry;
                        entry.name = in.str();
                        in.str();  // long name
                        read_attributes(in, entry);
                        if (entry.name != "." && entry.name != "..")
                            entries->push_back(std::move(entry));
                    }
                    pending[send_request(lk, SSH_FXP_READDIR, sftp_string(handles[was.folder]))] = {
                        was.folder, Step::kRead};
                } else if (type == SSH_FXP_STATUS && was.step == Step::kRead) {
                    if (in.u32() != SSH_FX_EOF)
                        entries.reset();
                    pending[send_request(lk, SSH_FXP_CLOSE, sftp_string(handles[was.folder]))] = {
                        was.folder, Step::kClose};
                } else if (type == SSH_FXP_STATUS) {
                    // A refused OPENDIR, or the CLOSE's answer.
                    if (was.step == Step::kOpen)
                        entries.reset();
                } else {
                    broken_ = true;
                    throw std::runtime_error("Bad SFTP reply");
                }
            }
        }
        if (!progressed)
            wait_for_reply();
    }
    return result;
}

std::string SftpSession::error_text(const SshConnection::Lock& lk, const std::string& path) const {
    if (!lk.alive())
        return "SSH connection lost";
    const char* status = status_text(sftp_get_error(sftp_));
    std::string text = status ? status : ssh_get_error(lk.session());
    if (text.empty())
        text = "SFTP request failed";
    return path.empty() ? text : text + ": " + path;
}

std::string SftpSession::home() {
    if (!home_) {
        SshConnection::Lock lk(*conn_);
        check(lk);
        char* path = sftp_canonicalize_path(sftp_, ".");
        if (!path)
            throw std::runtime_error(error_text(lk, "."));
        home_ = path;
        ssh_string_free_char(path);
    }
    return *home_;
}

std::string SftpSession::resolve(const std::string& path) {
    if (!path.starts_with("~/"))
        return path;
    std::string base = home();
    if (!base.ends_with('/'))
        base += '/';
    return base + path.substr(2);
}

std::optional<SftpEntry> SftpSession::try_stat(const std::string& path) {
    SshConnection::Lock lk(*conn_);
    check(lk);
    sftp_attributes attr = sftp_stat(sftp_, path.c_str());
    if (!attr)
        return std::nullopt;
    SftpEntry entry = to_entry(attr);
    sftp_attributes_free(attr);
    return entry;
}

SftpEntry SftpSession::stat(const std::string& path) {
    SshConnection::Lock lk(*conn_);
    check(lk);
    sftp_attributes attr = sftp_stat(sftp_, path.c_str());
    if (!attr)
        throw std::runtime_error(error_text(lk, path));
    SftpEntry entry = to_entry(attr);
    sftp_attributes_free(attr);
    return entry;
}

void SftpSession::mkdir(const std::string& path, std::uint32_t mode) {
    SshConnection::Lock lk(*conn_);
    check(lk);
    if (sftp_mkdir(sftp_, path.c_str(), static_cast<mode_t>(mode)) != SSH_OK)
        throw std::runtime_error(error_text(lk, path));
}

std::vector<SftpEntry> SftpSession::list(const std::string& path) {
    auto close_dir = [this](sftp_dir dir) {
        SshConnection::Lock lk(*conn_);
        if (lk.disconnected())
            sftp_->channel = nullptr;
        sftp_closedir(dir);
    };
    std::unique_ptr<sftp_dir_struct, decltype(close_dir)> dir(nullptr, close_dir);
    {
        SshConnection::Lock lk(*conn_);
        check(lk);
        dir.reset(sftp_opendir(sftp_, path.c_str()));
        if (!dir)
            throw std::runtime_error(error_text(lk, path));
    }
    std::vector<SftpEntry> entries;
    for (;;) {
        SshConnection::Lock lk(*conn_);
        check(lk);
        sftp_attributes attr = sftp_readdir(sftp_, dir.get());
        if (!attr) {
            if (sftp_dir_eof(dir.get()))
                break;
            throw std::runtime_error(error_text(lk, path));
        }
        SftpEntry entry = to_entry(attr);
        sftp_attributes_free(attr);
        if (entry.name != "." && entry.name != "..")
            entries.push_back(std::move(entry));
    }
    return entries;
}

void SftpSession::set_times_and_mode(const std::string& path, std::uint32_t atime, std::uint32_t mtime,
                                     std::uint32_t mode) {
    sftp_attributes_struct attr{};
    attr.flags = SSH_FILEXFER_ATTR_ACMODTIME | SSH_FILEXFER_ATTR_PERMISSIONS;
    attr.atime = atime;
    attr.mtime = mtime;
    attr.permissions = mode & 07777;
    SshConnection::Lock lk(*conn_);
    check(lk);
    if (sftp_setstat(sftp_, path.c_str(), &attr) != SSH_OK)
        throw std::runtime_error(error_text(lk, path));
}

void SftpSession::write_file(const std::string& path, int fd) {
    auto close_file = [this](sftp_file file) {
        SshConnection::Lock lk(*conn_);
        if (lk.disconnected())
            sftp_->channel = nullptr;
        sftp_close(file);
    };
    std::unique_ptr<sftp_file_struct, decltype(close_file)> file(nullptr, close_file);
    {
        SshConnection::Lock lk(*conn_);
        check(lk);
        // Created owner-only: the bits of the source are set once the content
        // is complete.
        file.reset(sftp_open(sftp_, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        if (!file)
            throw std::runtime_error(error_text(lk, path));
    }
    // libssh 0.10 has no asynchronous write: sftp_write waits for each
    // chunk's status, which halves the rate. So the WRITE requests go out on
    // the session's channel from here, several in flight, and their STATUS
    // replies are read here packet by packet, exactly. Only this thread uses
    // this SFTP session, and every reply is consumed before the next libssh
    // request, so libssh's own reading stays aligned with the stream.
    std::string handle;
    {
        SshConnection::Lock lk(*conn_);
        check(lk);
        handle.assign(static_cast<const char*>(ssh_string_data(file->handle)), ssh_string_len(file->handle));
    }
    std::deque<std::vector<char>> ready;  // requests built, not yet sent
    bool local_end = false;               // the local file has been read to its end
    std::uint64_t offset = 0;
    std::size_t in_flight = 0;
    std::string reply;  // the reply being read: its length, then its body
    std::optional<std::string> failure;
    try {
        for (;;) {
            while (!local_end && !failure && in_flight + ready.size() < kWritesInFlight) {
                std::vector<char> packet(kWriteHeader + handle.size() + kWriteChunk);
                ssize_t n;
                do {
                    n = ::read(fd, packet.data() + kWriteHeader + handle.size(), kWriteChunk);
                } while (n < 0 && errno == EINTR);
                if (n < 0) {
                    failure = std::string("Cannot read the local file: ") + std::strerror(errno);
                    break;
                }
                if (n == 0) {
                    local_end = true;
                    break;
                }
                packet.resize(kWriteHeader + handle.size() + static_cast<std::size_t>(n));
                char* p = packet.data();
                put_u32(p, static_cast<std::uint32_t>(packet.size() - 4));
                p[4] = SSH_FXP_WRITE;
                // p + 5: the id, taken when it is sent.
                put_u32(p + 9, static_cast<std::uint32_t>(handle.size()));
                std::memcpy(p + 13, handle.data(), handle.size());
                p += 13 + handle.size();
                put_u32(p, static_cast<std::uint32_t>(offset >> 32));
                put_u32(p + 4, static_cast<std::uint32_t>(offset));
                put_u32(p + 8, static_cast<std::uint32_t>(n));
                offset += static_cast<std::uint64_t>(n);
                ready.push_back(std::move(packet));
            }
            if (failure)
                ready.clear();
            if (in_flight == 0 && ready.empty())
                break;
            bool progressed = false;
            {
                SshConnection::Lock lk(*conn_);
                check(lk);
                ssh_channel c = sftp_->channel;
                // Never more than the window takes: a blocking write would wait
                // under the lock for the server to read.
                while (!ready.empty() && ssh_channel_window_size(c) >= ready.front().size()) {
                    std::vector<char>& packet = ready.front();
                    put_u32(packet.data() + 5, ++sftp_->id_counter);
                    if (ssh_channel_write(c, packet.data(), static_cast<std::uint32_t>(packet.size())) !=
                        static_cast<int>(packet.size()))
                        throw std::runtime_error(error_text(lk, path));
                    ready.pop_front();
                    ++in_flight;
                    progressed = true;
                }
                while (in_flight > 0) {
                    const std::size_t want = reply.size() < 4 ? 4 : 4 + get_u32(reply.data());
                    if (want > kMaxReply)
                        throw std::runtime_error("Bad SFTP reply for " + path);
                    char chunk[256];
                    const int r = ssh_channel_read_nonblocking(
                        c, chunk, static_cast<std::uint32_t>(std::min(sizeof chunk, want - reply.size())), 0);
                    if (r < 0)
                        throw std::runtime_error(error_text(lk, path));
                    if (r == 0) {
                        if (!lk.alive() || ssh_channel_is_eof(c))
                            throw std::runtime_error("SSH connection lost");
                        break;
                    }
                    progressed = true;
                    reply.append(chunk, static_cast<std::size_t>(r));
                    if (reply.size() < 4 || reply.size() < 4 + get_u32(reply.data()))
                        continue;
                    // STATUS: length, type, id, code, message, language.
                    if (reply.size() < 13 || static_cast<std::uint8_t>(reply[4]) != SSH_FXP_STATUS)
                        throw std::runtime_error("Bad SFTP reply for " + path);
                    const std::uint32_t code = get_u32(reply.data() + 9);
                    if (code != SSH_FX_OK && !failure) {
                        const char* text = status_text(static_cast<int>(code));
                        failure = std::string(text ? text : "Failure") + ": " + path;
                    }
                    reply.clear();
                    --in_flight;
                }
            }
            if (!progressed)
                wait_for_reply();
        }
    } catch (...) {
        // Requests of ours may still be unanswered: the stream is out of step.
        broken_ = true;
        throw;
    }
    if (failure)
        throw std::runtime_error(*failure);
}

SftpEntry SftpSession::read_file(const std::string& path, const std::function<int()>& open_local,
                                 const SftpEntry* known) {
    auto close_file = [this](sftp_file file) {
        SshConnection::Lock lk(*conn_);
        if (lk.disconnected())
            sftp_->channel = nullptr;
        sftp_close(file);
    };
    std::unique_ptr<sftp_file_struct, decltype(close_file)> file(nullptr, close_file);
    SftpEntry attrs;
    if (known)
        attrs = *known;
    {
        SshConnection::Lock lk(*conn_);
        check(lk);
        file.reset(sftp_open(sftp_, path.c_str(), O_RDONLY, 0));
        if (!file)
            throw std::runtime_error(error_text(lk, path));
        if (!known) {
            sftp_attributes attr = sftp_fstat(file.get());
            if (!attr)
                throw std::runtime_error(error_text(lk, path));
            attrs = to_entry(attr);
            sftp_attributes_free(attr);
        }
        sftp_file_set_nonblocking(file.get());
    }
    // Only now: a remote file that cannot be read leaves the local one as it was.
    const int fd = open_local();

    struct Request {
        std::uint32_t id;
        std::uint64_t offset;
    };
    std::deque<Request> requests;
    // Ranges that came back short before the end (rare; fetched afterwards).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;
    std::vector<char> buf(kReadChunk);
    // Replies taken under one hold of the lock, written out after it.
    struct Done {
        std::uint64_t offset;
        int size;
    };
    std::vector<std::vector<char>> bufs(kReadsInFlight, std::vector<char>(kReadChunk));
    std::vector<Done> done;
    std::uint64_t next = 0;
    const std::uint64_t expected = attrs.size;
    std::uint64_t data_end = 0;
    bool eof = false;
    for (;;) {
        done.clear();
        {
            SshConnection::Lock lk(*conn_);
            check(lk);
            // One request beyond the expected end finds the end (or growth).
            while (!eof && requests.size() < kReadsInFlight && next <= std::max(expected, data_end)) {
                sftp_seek64(file.get(), next);
                const int id = sftp_async_read_begin(file.get(), kReadChunk);
                if (id < 0)
                    throw std::runtime_error(error_text(lk, path));
                requests.push_back({static_cast<std::uint32_t>(id), next});
                next += kReadChunk;
            }
            if (requests.empty())
                break;
            while (!requests.empty()) {
                const int n =
                    sftp_async_read(file.get(), bufs[done.size()].data(), kReadChunk, requests.front().id);
                if (n == SSH_AGAIN)
                    break;
                if (n < 0)
                    throw std::runtime_error(error_text(lk, path));
                done.push_back({requests.front().offset, n});
                requests.pop_front();
            }
        }
        if (done.empty()) {
            wait_for_reply();
            continue;
        }
        for (std::size_t i = 0; i < done.size(); ++i) {
            const auto [offset, n] = done[i];
            if (n == 0) {
                eof = true;
                continue;
            }
            write_all_at(fd, bufs[i].data(), static_cast<std::size_t>(n), offset);
            const std::uint64_t end = offset + static_cast<std::uint64_t>(n);
            data_end = std::max(data_end, end);
            if (static_cast<std::uint32_t>(n) < kReadChunk) {
                if (end >= expected)
                    eof = true;
                else
                    gaps.emplace_back(end, offset + kReadChunk);
            }
        }
    }

    if (!gaps.empty()) {
        SshConnection::Lock lk(*conn_);
        check(lk);
        sftp_file_set_blocking(file.get());
    }
    for (auto [from, to] : gaps) {
        if (from >= data_end)
            break;
        while (from < to) {
            ssize_t n;
            {
                SshConnection::Lock lk(*conn_);
                check(lk);
                sftp_seek64(file.get(), from);
                n = sftp_read(file.get(), buf.data(),
                              static_cast<std::size_t>(std::min<std::uint64_t>(to - from, kReadChunk)));
                if (n < 0)
                    throw std::runtime_error(error_text(lk, path));
            }
            if (n == 0)
                break;
            write_all_at(fd, buf.data(), static_cast<std::size_t>(n), from);
            from += static_cast<std::uint64_t>(n);
        }
    }
    return attrs;
}

}  // namespace tarvex
