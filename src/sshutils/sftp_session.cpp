#include "sshutils/sftp_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace tarvex {

namespace {

// OpenSSH's server refuses write requests of 256 KiB; 128 KiB is safe.
constexpr std::size_t kWriteChunk = 128 * 1024;
constexpr std::uint32_t kReadChunk = 64 * 1024;
constexpr std::size_t kReadsInFlight = 16;
// Another thread's libssh call may move our replies into libssh's buffers
// without the socket staying readable, so a wait is kept short.
constexpr std::chrono::milliseconds kReplyWait{1};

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
}

SftpSession::~SftpSession() {
    SshConnection::Lock lk(*conn_);
    // A disconnect has freed the session's channel already.
    if (lk.disconnected())
        sftp_->channel = nullptr;
    sftp_free(sftp_);
}

void SftpSession::check(const SshConnection::Lock& lk) const {
    if (lk.disconnected() || !lk.alive())
        throw std::runtime_error("SSH connection lost");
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
    std::vector<char> buf(kWriteChunk);
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw_errno("Cannot read the local file");
        }
        if (n == 0)
            break;
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(n)) {
            SshConnection::Lock lk(*conn_);
            check(lk);
            const ssize_t w = sftp_write(file.get(), buf.data() + done, static_cast<std::size_t>(n) - done);
            if (w <= 0)
                throw std::runtime_error(error_text(lk, path));
            done += static_cast<std::size_t>(w);
        }
    }
}

SftpEntry SftpSession::read_file(const std::string& path, int fd, const SftpEntry* known) {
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

    struct Request {
        std::uint32_t id;
        std::uint64_t offset;
    };
    std::deque<Request> requests;
    // Ranges that came back short before the end (rare; fetched afterwards).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;
    std::vector<char> buf(kReadChunk);
    std::uint64_t next = 0;
    const std::uint64_t expected = attrs.size;
    std::uint64_t data_end = 0;
    bool eof = false;
    for (;;) {
        int n;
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
            n = sftp_async_read(file.get(), buf.data(), kReadChunk, requests.front().id);
        }
        if (n == SSH_AGAIN) {
            conn_->wait_readable(kReplyWait);
            continue;
        }
        if (n < 0) {
            SshConnection::Lock lk(*conn_);
            throw std::runtime_error(error_text(lk, path));
        }
        const Request done = requests.front();
        requests.pop_front();
        if (n == 0) {
            eof = true;
            continue;
        }
        write_all_at(fd, buf.data(), static_cast<std::size_t>(n), done.offset);
        const std::uint64_t end = done.offset + static_cast<std::uint64_t>(n);
        data_end = std::max(data_end, end);
        if (static_cast<std::uint32_t>(n) < kReadChunk) {
            if (end >= expected)
                eof = true;
            else
                gaps.emplace_back(end, done.offset + kReadChunk);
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
