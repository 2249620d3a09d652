/*
 * Speaks SFTP version 3 over one channel of a shared SSH connection, doing its own packing,
 * numbering and matching of requests. Sending and reading happen in short holds of the
 * connection's lock and do not block; waiting happens between holds. read_reply collects one reply
 * at a time in inbox_, and the caller matches it by id. Single requests go through call, while
 * listings and transfers keep several in flight. An abandoned request's id goes into ignored_, so
 * that its late reply is dropped; broken_ marks a stream that can no longer be followed.
 * Operations must not overlap on one session, as each takes a foreign id for an error.
 */
#include "sshutils/sftp_session.h"

#include "sshutils/answer_limit.h"
#include "sshutils/sftp_wire.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace tarvex {

namespace {

using namespace sftp_wire;

// OpenSSH's server refuses write requests of 256 KiB; 128 KiB is safe.
constexpr std::size_t kWriteChunk = 128 * 1024;
// Also the largest DATA reply read_file accepts; a shorter one marks either the end of the file or
// a gap to fetch later.
constexpr std::uint32_t kReadChunk = 64 * 1024;
constexpr std::size_t kWritesInFlight = 12;
// A WRITE request before its handle and data: length, type, id, handle
// length; after the handle: offset and data length.
constexpr std::size_t kWriteHeader = 4 + 1 + 4 + 4 + 8 + 4;
// Checked against the length a reply announces, before inbox_ grows to take it.
constexpr std::size_t kMaxReply = 256 * 1024;
// The number of folders list_many works on at once; each has exactly one request in flight.
constexpr std::size_t kFoldersInFlight = 64;
// Limits both the READs in flight and the replies kept during one hold of the lock: 16 * 64 KiB =
// 1 MiB of data.
constexpr std::size_t kReadsInFlight = 16;
// OpenSSH answers a READDIR with at most 100 names: a large folder takes
// many of them, so several are sent ahead rather than one per round trip.
constexpr std::size_t kFolderReadsInFlight = 8;
// A wait for a reply ends when the socket turns readable or another thread
// has read traffic for our channel (the connection signals our Wakeup); the
// limit only bounds the cost of a signal missed.
constexpr std::chrono::milliseconds kWakeBackstop{200};
constexpr std::uint32_t kSftpVersion = 3;

// Returns null for a code without a text here, which makes status_message fall back to the
// server's own words.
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

// "<status>: <path>", the status named by its code, else by the server.
std::string status_message(std::uint32_t code, const std::string& server_text, const std::string& path) {
    // Code SSH_FX_NO_SUCH_FILE with path "/a/b" gives "No such file: /a/b", whatever text the
    // server sent. An unknown code without a server text gives "SFTP request failed: /a/b".
    const char* known = status_text(static_cast<int>(code));
    std::string text = known ? known : server_text;
    if (text.empty())
        text = "SFTP request failed";
    return path.empty() ? text : text + ": " + path;
}

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Writes at a given position and leaves the descriptor's own position alone, so read_file can
// store replies in whatever order they come. A partial write continues with the rest, and an
// interrupted one is repeated.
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

// Opens the channel, starts the "sftp" subsystem, sends INIT and waits for VERSION, in that order.
// A failure on the way is thrown again with a common prefix, so an object that exists has
// completed the handshake.
SftpSession::SftpSession(std::shared_ptr<SshConnection> conn) : conn_(std::move(conn)) {
    if (!conn_->is_alive())
        throw std::runtime_error("SSH connection lost");
    std::string reply;
    try {
        channel_ = SshChannel::open_session(conn_);
        {
            SshConnection::Lock lk(*conn_, wake_.get());
            // Registered before the first request, so that a reply read by another thread can
            // already wake this one.
            channel_->watch(lk, wake_);
        }
        channel_->request([](ssh_channel c) { return ssh_channel_request_subsystem(c, "sftp"); },
                          "Cannot start SFTP");
        {
            SshConnection::Lock lk(*conn_, wake_.get());
            check(lk);
            // INIT carries a version where other requests carry an id, so it is packed by hand and
            // not by send_request. Its length field is 5, one type byte and four version bytes,
            // which makes nine bytes on the wire.
            std::string init(4, '\0');
            put_u32(init.data(), 5);
            init += static_cast<char>(SSH_FXP_INIT);
            init += u32_bytes(kSftpVersion);
            if (!send_packet(lk, init))
                throw std::runtime_error("SSH connection lost");
        }
        for (;;) {
            {
                // The lock lives only inside this block. It must be gone before wait_for_reply, or
                // other threads could not use the connection while the server is silent.
                SshConnection::Lock lk(*conn_, wake_.get());
                check(lk);
                if (auto got = read_reply(lk)) {
                    reply = std::move(*got);
                    break;
                }
            }
            wait_for_reply();
        }
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Cannot open an SFTP session: ") + e.what());
    }
    // VERSION has no id either: the number after the type is the server's version. Anything the
    // server appends, such as its list of extensions, is left unread.
    Reader in{reply.data(), reply.data() + reply.size()};
    if (in.u8() != SSH_FXP_VERSION || in.u32() < kSftpVersion) {
        broken_ = true;
        throw std::runtime_error("Cannot open an SFTP session: the server does not speak SFTP version 3");
    }
}

// The channel closes with channel_; the server then ends the session.
SftpSession::~SftpSession() = default;

// Call it without holding the connection's lock. Returning does not mean that a reply has come: it
// may be the time limit or traffic of another kind, so callers loop and look again.
void SftpSession::wait_for_reply() const {
    conn_->wait_for(*wake_, kWakeBackstop);
}

// Comes first in each hold of the lock that sends or reads, because the connection or channel may
// have gone since the last one. After it, channel_->get(lk) can be used without a null test for
// the rest of the hold.
void SftpSession::check(const SshConnection::Lock& lk) const {
    if (lk.disconnected() || !lk.alive() || !channel_->get(lk))
        throw std::runtime_error("SSH connection lost");
    if (broken_)
        throw std::runtime_error("SFTP session out of step");
}

// False means that nothing was sent and the same packet can be offered again later. That suits the
// large WRITE packets, which wait for the server to open the window.
bool SftpSession::send_packet(const SshConnection::Lock& lk, const std::string& packet) {
    ssh_channel c = channel_->get(lk);
    // Never more than the window takes: a blocking write would wait under
    // the lock for the server to read.
    if (ssh_channel_window_size(c) < packet.size())
        return false;
    if (ssh_channel_write(c, packet.data(), static_cast<std::uint32_t>(packet.size())) !=
        static_cast<int>(packet.size())) {
        // Part of the packet may have gone out. The server would take the next packet for the rest
        // of this one, so the session cannot go on.
        broken_ = true;
        throw std::runtime_error("SSH connection lost");
    }
    return true;
}

// Numbers, packs and sends one request, and returns the id its reply will carry. The length field
// counts the type, the id and the body but not itself: a body of 8 bytes, such as the path "/tmp"
// with its length prefix, gives 13 in a packet of 17 bytes.
std::uint32_t SftpSession::send_request(const SshConnection::Lock& lk, std::uint8_t type,
                                        const std::string& body) {
    const std::uint32_t id = ++last_id_;
    std::string packet(9, '\0');
    put_u32(packet.data(), static_cast<std::uint32_t>(5 + body.size()));
    packet[4] = static_cast<char>(type);
    put_u32(packet.data() + 5, id);
    packet += body;
    ssh_channel c = channel_->get(lk);
    // Requests other than writes are small; a window this small means the
    // server has stopped reading, and a blocking write must not wait for it.
    if (ssh_channel_window_size(c) < packet.size() ||
        ssh_channel_write(c, packet.data(), static_cast<std::uint32_t>(packet.size())) !=
            static_cast<int>(packet.size())) {
        broken_ = true;
        throw std::runtime_error(lk.alive() ? "The SFTP server does not read its requests"
                                            : "SSH connection lost");
    }
    return id;
}

// Returns the next whole reply without its length prefix, or nothing when the rest has not come
// yet. A partial reply stays in inbox_ between calls. In the result byte 0 is the type and bytes 1
// to 4 are the id; the minimum length checked below is what lets callers index these without a
// test.
std::optional<std::string> SftpSession::read_reply(const SshConnection::Lock& lk) {
    ssh_channel c = channel_->get(lk);
    for (;;) {
        // First just the length is asked for, then exactly the rest of that reply: an announced
        // length of 17 makes `want` 21. Bytes of a following reply therefore never end up in
        // inbox_.
        std::size_t want = 4;
        if (inbox_.size() >= 4) {
            const std::uint32_t length = get_u32(inbox_.data());
            // Every reply has a type and either an id or a version.
            if (length < 5 || length > kMaxReply) {
                broken_ = true;
                throw std::runtime_error("Bad SFTP reply");
            }
            want = 4 + length;
            if (inbox_.size() == want) {
                std::string reply = inbox_.substr(4);
                inbox_.clear();
                // A reply to an abandoned request is dropped, its id is forgotten, and the loop
                // goes on to the next reply. VERSION is exempt because those bytes are not an id
                // in it.
                if (static_cast<std::uint8_t>(reply[0]) != SSH_FXP_VERSION &&
                    ignored_.erase(get_u32(reply.data() + 1)) > 0)
                    continue;
                return reply;
            }
        }
        const std::size_t had = inbox_.size();
        // Grows by at most 64 KiB a step, so memory follows the bytes that have come and not the
        // announced length. The resize after the read cuts off what was not filled.
        inbox_.resize(std::min(want, had + 65536));
        const int r = ssh_channel_read_nonblocking(c, inbox_.data() + had,
                                                   static_cast<std::uint32_t>(inbox_.size() - had), 0);
        inbox_.resize(had + static_cast<std::size_t>(std::max(r, 0)));
        // Zero bytes alone just means nothing has come yet. Together with a dead connection or the
        // channel's end it means that nothing will come any more.
        if (r < 0 || (r == 0 && (!lk.alive() || ssh_channel_is_eof(c)))) {
            broken_ = true;
            throw std::runtime_error("SSH connection lost");
        }
        if (r == 0)
            return std::nullopt;
    }
}

// Sends one request and waits for its reply, whatever type that has; judging it is left to the
// caller. No other request may be awaiting an answer, except those in ignored_, because a reply
// with another id breaks the session.
std::string SftpSession::call(std::uint8_t type, const std::string& body) {
    std::uint32_t id = 0;
    for (;;) {
        {
            SshConnection::Lock lk(*conn_, wake_.get());
            check(lk);
            // Zero stands for "not sent yet": the loop may come round many times, but the request
            // goes out once.
            if (id == 0)
                id = send_request(lk, type, body);
            if (auto reply = read_reply(lk)) {
                Reader in{reply->data(), reply->data() + reply->size()};
                in.u8();
                if (in.u32() != id) {
                    broken_ = true;
                    throw std::runtime_error("Bad SFTP reply");
                }
                return std::move(*reply);
            }
        }
        wait_for_reply();
    }
}

// Returns only for a STATUS of OK. Methods that wanted another type also pass their reply here to
// have a refusal thrown with its text; if this returns, the server said OK without the data asked
// for, and they throw "Bad SFTP reply" themselves.
void SftpSession::expect_ok(const std::string& reply, const std::string& path) {
    Reader in{reply.data(), reply.data() + reply.size()};
    if (in.u8() != SSH_FXP_STATUS)
        throw std::runtime_error("Bad SFTP reply");
    in.u32();
    const std::uint32_t code = in.u32();
    if (code == SSH_FX_OK)
        return;
    std::string text;
    // The text is optional: it is read only when at least its four length bytes are there, so a
    // bare status code still gives a proper message.
    if (in.end - in.p >= 4)
        text = in.str();
    throw std::runtime_error(status_message(code, text, path));
}

SftpEntry SftpSession::attributes_of(const std::string& reply, const std::string& path) {
    if (reply.empty() || static_cast<std::uint8_t>(reply[0]) != SSH_FXP_ATTRS) {
        expect_ok(reply, path);
        throw std::runtime_error("Bad SFTP reply");
    }
    // Skips the type byte and the four bytes of the id, as the other parsers of a whole reply do.
    Reader in{reply.data() + 5, reply.data() + reply.size()};
    SftpEntry entry;
    read_attributes(in, entry);
    return entry;
}

std::string SftpSession::open_handle(const std::string& path, std::uint32_t flags, std::uint32_t mode) {
    // Permission bits matter only for a file that may be created. Without SSH_FXF_CREAT `mode` is
    // not sent, which is why read_file can pass 0.
    const bool creates = (flags & SSH_FXF_CREAT) != 0;
    const std::string reply =
        call(SSH_FXP_OPEN, sftp_string(path) + u32_bytes(flags) +
                               mode_attributes(creates ? std::optional(mode) : std::nullopt));
    if (static_cast<std::uint8_t>(reply[0]) != SSH_FXP_HANDLE) {
        expect_ok(reply, path);
        throw std::runtime_error("Bad SFTP reply");
    }
    Reader in{reply.data() + 5, reply.data() + reply.size()};
    return in.str();
}

// Waits for the answer and throws a refusal, unlike drop_handle. A written file counts as complete
// only after this, since the server may report a late write failure here.
void SftpSession::close_handle(const std::string& handle, const std::string& path) {
    expect_ok(call(SSH_FXP_CLOSE, sftp_string(handle)), path);
}

// Sends CLOSE without waiting and leaves the reply to be dropped by read_reply. It throws nothing,
// so it can be used in a catch block without hiding the exception being handled.
void SftpSession::drop_handle(const std::string& handle) noexcept {
    try {
        SshConnection::Lock lk(*conn_, wake_.get());
        check(lk);
        ignored_.insert(send_request(lk, SSH_FXP_CLOSE, sftp_string(handle)));
    } catch (const std::exception&) {
        // The session or the connection has gone: so has the handle.
    }
}

// The folder in which relative paths start, asked for once and then kept for the life of the
// session.
std::string SftpSession::home() {
    if (!home_) {
        const std::string reply = call(SSH_FXP_REALPATH, sftp_string("."));
        if (static_cast<std::uint8_t>(reply[0]) != SSH_FXP_NAME) {
            expect_ok(reply, ".");
            throw std::runtime_error("Bad SFTP reply");
        }
        Reader in{reply.data() + 5, reply.data() + reply.size()};
        if (in.u32() < 1)
            throw std::runtime_error("Bad SFTP reply");
        home_ = in.str();
    }
    return *home_;
}

// Replaces only a leading "~/": with the home "/home/u", "~/a" becomes "/home/u/a", and with the
// home "/" it becomes "/a" without a doubled slash. A bare "~" or "~name/a" is returned unchanged.
std::string SftpSession::resolve(const std::string& path) {
    if (!path.starts_with("~/"))
        return path;
    std::string base = home();
    if (!base.ends_with('/'))
        base += '/';
    return base + path.substr(2);
}

std::optional<SftpEntry> SftpSession::try_stat(const std::string& path) {
    const std::string reply = call(SSH_FXP_STAT, sftp_string(path));
    // Any refusal gives nothing, not just a missing file: a path that may not be looked at gives
    // the same result. Use stat where the reason matters.
    if (static_cast<std::uint8_t>(reply[0]) == SSH_FXP_STATUS)
        return std::nullopt;
    return attributes_of(reply, path);
}

SftpEntry SftpSession::stat(const std::string& path) {
    return attributes_of(call(SSH_FXP_STAT, sftp_string(path)), path);
}

void SftpSession::mkdir(const std::string& path, std::uint32_t mode) {
    expect_ok(call(SSH_FXP_MKDIR, sftp_string(path) + mode_attributes(mode)), path);
}

std::vector<SftpEntry> SftpSession::list(const std::string& path) {
    const std::string reply = call(SSH_FXP_OPENDIR, sftp_string(path));
    if (static_cast<std::uint8_t>(reply[0]) != SSH_FXP_HANDLE) {
        expect_ok(reply, path);
        throw std::runtime_error("Bad SFTP reply");
    }
    const std::string handle = Reader{reply.data() + 5, reply.data() + reply.size()}.str();
    std::vector<SftpEntry> entries;
    std::size_t answered = 0;
    try {
        read_folder(handle, [&](const std::string& names) {
            // Counts the raw bytes of the replies, so a folder without end is stopped before its
            // entries fill the memory.
            answered += names.size();
            if (answered > kMaxAnswerBytes)
                throw std::runtime_error(kAnswerTooLargeText);
            if (static_cast<std::uint8_t>(names[0]) == SSH_FXP_STATUS) {
                Reader in{names.data() + 5, names.data() + names.size()};
                if (in.u32() == SSH_FX_EOF)
                    return false;
                // Throws for a real error. For a STATUS of OK it returns, and the type test below
                // then refuses the reply.
                expect_ok(names, path);
            }
            if (static_cast<std::uint8_t>(names[0]) != SSH_FXP_NAME)
                throw std::runtime_error("Bad SFTP reply");
            Reader in{names.data() + 5, names.data() + names.size()};
            read_names(in, entries);
            return true;
        });
    } catch (...) {
        // read_folder has by now put its open requests into ignored_, so this CLOSE can follow at
        // once.
        drop_handle(handle);
        throw;
    }
    // Nothing was written: the answer of the close changes nothing.
    drop_handle(handle);
    return entries;
}

// Keeps several READDIRs in flight on one handle and passes their replies to `take` in request
// order until it returns false. It neither opens nor closes the handle. Whichever way it ends, the
// ids still waiting go into ignored_, so the session can be used again straight away.
void SftpSession::read_folder(const std::string& handle,
                              const std::function<bool(const std::string&)>& take) {
    const std::string body = sftp_string(handle);
    std::deque<std::uint32_t> sent;                        // ids in request order
    std::unordered_map<std::uint32_t, std::string> early;  // replies ahead of their turn
    bool more = true;
    try {
        while (more) {
            std::vector<std::string> ready;
            {
                SshConnection::Lock lk(*conn_, wake_.get());
                check(lk);
                // Tops up in each round, without knowing whether the folder has more. Requests
                // sent past the end are simply answered with end-of-folder.
                while (sent.size() < kFolderReadsInFlight)
                    sent.push_back(send_request(lk, SSH_FXP_READDIR, body));
                while (auto reply = read_reply(lk)) {
                    const std::uint32_t id = get_u32(reply->data() + 1);
                    // Nothing else is in flight during a listing, so an id not in `sent` means
                    // that the stream is out of step.
                    if (std::find(sent.begin(), sent.end(), id) == sent.end()) {
                        broken_ = true;
                        throw std::runtime_error("Bad SFTP reply");
                    }
                    early[id] = std::move(*reply);
                }
                // The replies in request order, as far as they have come.
                while (!sent.empty()) {
                    // With 5, 6 and 7 sent and 6 answered first, 6 stays in `early` until 5 has
                    // come, then both move on together. Otherwise an end-of-folder reply could
                    // overtake names asked for before it.
                    auto it = early.find(sent.front());
                    if (it == early.end())
                        break;
                    ready.push_back(std::move(it->second));
                    early.erase(it);
                    sent.pop_front();
                }
            }
            // `take` runs outside the lock: it only parses.
            for (const std::string& reply : ready) {
                // After the end, the remaining replies of this batch are passed over. They have
                // left `sent` already, so they need no entry in ignored_.
                if (more && !take(reply))
                    more = false;
            }
            if (!more)
                break;
            if (ready.empty())
                wait_for_reply();
        }
    } catch (...) {
        ignored_.insert(sent.begin(), sent.end());
        throw;
    }
    ignored_.insert(sent.begin(), sent.end());
}

// Sets mode and times in a single request, so there is no moment with one but not the other asked
// for. The protocol fixes the field order: flags, permissions, access time, modification time.
void SftpSession::set_times_and_mode(const std::string& path, std::uint32_t atime, std::uint32_t mtime,
                                     std::uint32_t mode) {
    const std::string attrs = u32_bytes(SSH_FILEXFER_ATTR_PERMISSIONS | SSH_FILEXFER_ATTR_ACMODTIME) +
                              u32_bytes(mode & 07777) + u32_bytes(atime) + u32_bytes(mtime);
    expect_ok(call(SSH_FXP_SETSTAT, sftp_string(path) + attrs), path);
}

// Lists many folders at once and returns one element per path, in the order of `paths`. A folder
// that cannot be opened or read to its end gives nothing, while an empty one gives an empty list;
// neither stops the others. A folder of 150 names, at 100 a reply, takes five requests: OPENDIR,
// three READDIRs, the last answered with end-of-folder, and CLOSE.
std::vector<std::optional<std::vector<SftpEntry>>> SftpSession::list_many(
    const std::vector<std::string>& paths) {
    // Each folder goes OPENDIR -> READDIR... -> CLOSE; every folder's
    // requests are in flight together.
    enum class Step { kOpen, kRead, kClose };
    // What a request in flight was for: the index into `paths`, `result` and `handles`, and the
    // step its reply completes.
    struct Pending {
        std::size_t folder;
        Step step;
    };
    std::vector<std::optional<std::vector<SftpEntry>>> result(paths.size());
    std::vector<std::string> handles(paths.size());
    std::unordered_map<std::uint32_t, Pending> pending;
    std::size_t next = 0;
    std::size_t answered = 0;  // bytes of names, all folders together
    for (;;) {
        bool progressed = false;
        {
            SshConnection::Lock lk(*conn_, wake_.get());
            check(lk);
            // New folders start as soon as others finish, so a long list of paths never has more
            // than 64 requests waiting.
            while (next < paths.size() && pending.size() < kFoldersInFlight) {
                pending[send_request(lk, SSH_FXP_OPENDIR, sftp_string(paths[next]))] = {next, Step::kOpen};
                // Starts as an empty list, to which names are added; an error resets it to
                // nothing.
                result[next].emplace();
                ++next;
                progressed = true;
            }
            // Tested after the refill, so it means that no path is left to start either. With no
            // paths at all the loop ends here in the first round.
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
                // Copied before the entry is erased, because the next step is registered under a
                // new id further down.
                const Pending was = it->second;
                pending.erase(it);
                auto& entries = result[was.folder];
                if (type == SSH_FXP_HANDLE && was.step == Step::kOpen) {
                    handles[was.folder] = in.str();
                    pending[send_request(lk, SSH_FXP_READDIR, sftp_string(handles[was.folder]))] = {
                        was.folder, Step::kRead};
                } else if (type == SSH_FXP_NAME && was.step == Step::kRead) {
                    answered += reply->size();
                    if (answered > kMaxAnswerBytes) {
                        broken_ = true;  // replies still on their way
                        throw std::runtime_error(kAnswerTooLargeText);
                    }
                    read_names(in, *entries);
                    pending[send_request(lk, SSH_FXP_READDIR, sftp_string(handles[was.folder]))] = {
                        was.folder, Step::kRead};
                } else if (type == SSH_FXP_STATUS && was.step == Step::kRead) {
                    // End-of-folder keeps the names collected; another code discards them, so that
                    // a partial list does not pass for a whole one. The handle is closed in both
                    // cases.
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
        // Waits only when this round neither started a folder nor read a reply.
        if (!progressed)
            wait_for_reply();
    }
    return result;
}

// Copies the local file from the descriptor's current position to its end into `path`, replacing
// what was there. `fd` stays open and belongs to the caller. On failure the remote file is left
// with whatever had been written, so a caller who needs all or nothing must write to a temporary
// name.
void SftpSession::write_file(const std::string& path, int fd) {
    // Created owner-only: the bits of the source are set once the content
    // is complete.
    const std::string handle = open_handle(path, SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_TRUNC, 0600);
    // Several WRITE requests in flight; their STATUS replies are read as
    // they come.
    std::deque<std::string> ready;  // requests built, not yet sent
    bool local_end = false;         // the local file has been read to its end
    std::uint64_t offset = 0;
    std::unordered_set<std::uint32_t> in_flight;
    std::optional<std::string> failure;
    SshConnection::Pump pump(*conn_);
    try {
        for (;;) {
            // The local file is read outside the lock, so a slow disk does not hold up others on
            // the connection.
            while (!local_end && !failure && in_flight.size() + ready.size() < kWritesInFlight) {
                // Allocated for a full chunk, so that the file's bytes are read straight to their
                // place behind the header. The resize below then cuts a shorter last chunk.
                std::string packet(kWriteHeader + handle.size() + kWriteChunk, '\0');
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
                // With a handle of 4 bytes and 1000 bytes of data, the header takes 25 + 4 = 29
                // bytes, the packet 1029, and the length field, which leaves itself out, holds
                // 1025.
                char* p = packet.data();
                put_u32(p, static_cast<std::uint32_t>(packet.size() - 4));
                p[4] = SSH_FXP_WRITE;
                // p + 5: the id, taken when it is sent.
                put_u32(p + 9, static_cast<std::uint32_t>(handle.size()));
                std::memcpy(p + 13, handle.data(), handle.size());
                p += 13 + handle.size();
                // The 64-bit offset goes out as two halves, the high one first, as the protocol
                // orders its bytes.
                put_u32(p, static_cast<std::uint32_t>(offset >> 32));
                put_u32(p + 4, static_cast<std::uint32_t>(offset));
                put_u32(p + 8, static_cast<std::uint32_t>(n));
                offset += static_cast<std::uint64_t>(n);
                ready.push_back(std::move(packet));
            }
            // After a failure no new data is sent, but the loop goes on until the requests in
            // flight are answered.
            if (failure)
                ready.clear();
            if (in_flight.empty() && ready.empty())
                break;
            bool progressed = false;
            {
                SshConnection::Lock lk(*conn_, wake_.get());
                check(lk);
                while (!ready.empty()) {
                    std::string& packet = ready.front();
                    // The id counts as used only once the packet has gone. If the window is too
                    // small, last_id_ is unchanged and the same packet is tried again in a later
                    // round.
                    const std::uint32_t id = last_id_ + 1;
                    put_u32(packet.data() + 5, id);
                    if (!send_packet(lk, packet))
                        break;
                    last_id_ = id;
                    in_flight.insert(id);
                    ready.pop_front();
                    progressed = true;
                }
                // Read even with nothing in flight: while a Pump is ours, the
                // socket is read by nobody else (read_reply never goes beyond
                // what has come, and a reply nobody asked for is an error).
                for (;;) {
                    const auto reply = read_reply(lk);
                    if (!reply)
                        break;
                    progressed = true;
                    // STATUS: type, id, code, message, language.
                    Reader in{reply->data(), reply->data() + reply->size()};
                    const std::uint8_t type = in.u8();
                    const std::uint32_t id = in.u32();
                    // Erasing doubles as the check: an id that is not in flight, or was answered
                    // already, removes nothing and is refused.
                    if (type != SSH_FXP_STATUS || in_flight.erase(id) == 0) {
                        broken_ = true;
                        throw std::runtime_error("Bad SFTP reply for " + path);
                    }
                    const std::uint32_t code = in.u32();
                    // The first failure is kept, since later ones are often just its consequence.
                    if (code != SSH_FX_OK && !failure)
                        failure = status_message(code, in.end - in.p >= 4 ? in.str() : "", path);
                }
                // A window change read during this hold wakes nobody else
                // and may be all that came.
                if (!ready.empty() && ssh_channel_window_size(channel_->get(lk)) >= ready.front().size())
                    progressed = true;
            }
            if (!progressed)
                wait_for_reply();
        }
    } catch (...) {
        // The WRITEs still unanswered are registered first, so that their replies do not disturb
        // the next call on this session.
        ignored_.insert(in_flight.begin(), in_flight.end());
        drop_handle(handle);
        throw;
    }
    if (failure) {
        // The result is already known to be bad, so the answer of this close is not waited for.
        drop_handle(handle);
        throw std::runtime_error(*failure);
    }
    close_handle(handle, path);
}

// Copies a remote file into the descriptor that `open_local` returns, which this method does not
// close. READs run ahead in parallel and each reply is written at its own offset. The attributes
// returned are `known` or those read before the transfer, so a file that grew meanwhile may have
// given more bytes than their size says.
SftpEntry SftpSession::read_file(const std::string& path, const std::function<int()>& open_local,
                                 const SftpEntry* known) {
    const std::string handle = open_handle(path, SSH_FXF_READ, 0);
    // The offsets of the reads in flight, by request id.
    std::unordered_map<std::uint32_t, std::uint64_t> requests;
    try {
        SftpEntry attrs;
        // Attributes the caller already has, say from a listing, save a round trip.
        if (known)
            attrs = *known;
        else
            attrs = attributes_of(call(SSH_FXP_FSTAT, sftp_string(handle)), path);
        // Only now: a remote file that cannot be read leaves the local one as
        // it was.
        const int fd = open_local();

        auto read_request = [&](std::uint64_t offset, std::uint32_t size) {
            return sftp_string(handle) + u64_bytes(offset) + u32_bytes(size);
        };
        // The data of a DATA reply, or nothing for the end of the file;
        // throws the text of any other status.
        auto data_of = [&](const std::string& reply) -> std::string_view {
            // The view returned points into `reply`, which must live until the bytes are written;
            // `done` and the local variable in the gap loop see to that.
            Reader in{reply.data() + 5, reply.data() + reply.size()};
            if (static_cast<std::uint8_t>(reply[0]) == SSH_FXP_STATUS) {
                if (in.u32() == SSH_FX_EOF)
                    return {};
                expect_ok(reply, path);
                throw std::runtime_error("Bad SFTP reply for " + path);
            }
            if (static_cast<std::uint8_t>(reply[0]) != SSH_FXP_DATA)
                throw std::runtime_error("Bad SFTP reply for " + path);
            // The announced count must be present in the reply and fit one chunk, or the write
            // would run into the range of another request.
            const std::uint32_t n = in.u32();
            in.need(n);
            if (n > kReadChunk)
                throw std::runtime_error("Bad SFTP reply for " + path);
            return {in.p, n};
        };

        // Ranges that came back short before the end (rare; fetched afterwards).
        std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;
        // Replies taken under one hold of the lock, written out after it.
        std::vector<std::pair<std::uint64_t, std::string>> done;
        std::uint64_t next = 0;
        const std::uint64_t expected = attrs.size;
        std::uint64_t data_end = 0;
        bool eof = false;
        SshConnection::Pump pump(*conn_);
        for (;;) {
            done.clear();
            {
                SshConnection::Lock lk(*conn_, wake_.get());
                check(lk);
                // One request beyond the expected end finds the end (or growth).
                // A reply's request is replaced at once, so that the server
                // has work while we write what came.
                auto refill = [&] {
                    // With 100 KiB expected, READs go out at 0 and 65536, and the second comes
                    // back short at the end. With exactly 128 KiB a third one at 131072 is sent
                    // and finds the end. A file reported as empty still gets one READ, and
                    // data_end carries the reading on when there is more than expected.
                    while (!eof && requests.size() < kReadsInFlight && next <= std::max(expected, data_end)) {
                        requests[send_request(lk, SSH_FXP_READ, read_request(next, kReadChunk))] = next;
                        next += kReadChunk;
                    }
                };
                refill();
                // Nothing is in flight and refill had nothing to add, so the main pass is over.
                if (requests.empty())
                    break;
                // At most a window's worth of replies a hold: they are kept
                // in memory until written.
                while (!requests.empty() && done.size() < kReadsInFlight) {
                    auto reply = read_reply(lk);
                    if (!reply)
                        break;
                    const auto it = requests.find(get_u32(reply->data() + 1));
                    if (it == requests.end()) {
                        broken_ = true;
                        throw std::runtime_error("Bad SFTP reply for " + path);
                    }
                    done.emplace_back(it->second, std::move(*reply));
                    requests.erase(it);
                    refill();
                }
            }
            // Nothing came in this round. Control goes back to the top after the wait, as there is
            // nothing to write.
            if (done.empty()) {
                wait_for_reply();
                continue;
            }
            for (const auto& [offset, reply] : done) {
                const std::string_view data = data_of(reply);
                if (data.empty()) {
                    // Stops new READs only. Those in flight are still collected, because replies
                    // may arrive in any order and an earlier range may be among them.
                    eof = true;
                    continue;
                }
                write_all_at(fd, data.data(), data.size(), offset);
                const std::uint64_t end = offset + data.size();
                data_end = std::max(data_end, end);
                // With 200000 bytes expected, a reply of 50000 bytes at offset 0 leaves the gap
                // from 50000 to 65536. A short reply that reaches the expected size is taken for
                // the end instead.
                if (data.size() < kReadChunk) {
                    if (end >= expected)
                        eof = true;
                    else
                        gaps.emplace_back(end, offset + kReadChunk);
                }
            }
        }
        for (auto [from, to] : gaps) {
            if (from >= data_end)
                break;
            // Repeats because a reply may again be short. No other READ is in flight by now, which
            // `call` depends on, and an empty answer ends this range.
            while (from < to) {
                const auto size = static_cast<std::uint32_t>(std::min<std::uint64_t>(to - from, kReadChunk));
                const std::string reply = call(SSH_FXP_READ, read_request(from, size));
                const std::string_view data = data_of(reply);
                if (data.empty())
                    break;
                write_all_at(fd, data.data(), data.size(), from);
                from += data.size();
            }
        }
        close_handle(handle, path);
        return attrs;
    } catch (...) {
        // The READs still unanswered, so that read_reply drops their data when it arrives and the
        // session stays usable after a local failure such as a full disk.
        for (const auto& r : requests)
            ignored_.insert(r.first);
        drop_handle(handle);
        throw;
    }
}

}  // namespace tarvex
