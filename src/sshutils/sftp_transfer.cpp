/*
 * Copies files and folder trees between this machine and a server over an SftpSession, telling
 * progress as text to a receiver or to stdout. The single-file entry points resolve the remote
 * path, settle the destination, hand over to copy_up or copy_down, and turn exceptions into a
 * failure result. The folder entry points create the top folder and then recurse with walk_up or
 * walk_down, which copy a file only when it is missing, older or of another size on the receiving
 * side; what they throw reaches the caller. Both folder transfers set exclusions_ before walking,
 * and a download also sets root_, so one object can run one folder transfer at a time.
 */
#include "sshutils/sftp_transfer.h"

#include "consts/consts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace tarvex {

namespace fs = std::filesystem;

namespace {

// Compared with whole single names at any depth below the copied folder, for files and folders
// alike and case-sensitively; the top folder itself is not tested. The array size must match the
// entries, since a larger one would pad the list with empty names.
constexpr std::array<std::string_view, 9> kFixedExclusions = {
    "__pycache__", "node_modules", ".svn",      ".git",        ".gitignore",
    ".DS_Store",   ".Trashes",     "Thumbs.db", "Desktop.ini",
};

// Folders made by a transfer get the server's default: full access less its
// mask.
constexpr std::uint32_t kNewFolderMode = 0777;

// Owns one open descriptor for the length of a scope; fd() only lends it, so a caller must not
// close it.
class LocalFile {
  public:
    // O_CLOEXEC keeps the descriptor out of programs this process starts. The mode matters only
    // when the flags create a file.
    LocalFile(const std::string& path, int flags, mode_t mode = 0)
        : fd_(::open(path.c_str(), flags | O_CLOEXEC, mode)) {
        if (fd_ < 0)
            throw std::system_error(errno, std::generic_category(), path);
    }
    ~LocalFile() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    LocalFile(const LocalFile&) = delete;
    LocalFile& operator=(const LocalFile&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

// Asks through the descriptor, so the answer describes the file that was opened even if the path
// has since come to name another. The path serves only the error text.
struct stat stat_or_throw(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw std::system_error(errno, std::generic_category(), path);
    return st;
}

void report_to_stderr(const char* where, const std::string& path, const std::exception& e) {
    std::cerr << where << " (" << path << "): " << e.what() << std::endl;
}

// The name a folder is copied under: its last component, even when the path
// ends with a separator.
std::string folder_name(const fs::path& path) {
    // For "a/b/" the last component is empty, so the parent "a/b" is taken and gives "b"; "a/./b"
    // gives "b" as well.
    fs::path p = path.lexically_normal();
    if (!p.has_filename())
        p = p.parent_path();
    return p.filename().string();
}

std::string strip_trailing_slash(const std::string& path) {
    std::string p = path;
    // The size test keeps the root: "/srv/data//" becomes "/srv/data", but "//" stops at "/".
    while (p.size() > 1 && p.ends_with('/'))
        p.pop_back();
    return p;
}

// Copies one local file to `dest` and carries its times and mode over.
std::int64_t copy_up(SftpSession& session, const std::string& local, const std::string& dest,
                     bool follow_links) {
    // With O_NOFOLLOW the open fails if the last component is a link, which also covers a file
    // replaced by a link after walk_up looked at it.
    LocalFile file(local, O_RDONLY | (follow_links ? 0 : O_NOFOLLOW));
    // Taken before the content is read: if the file changes during the copy, the server gets the
    // earlier time, and the next upload sees a newer local file and copies it again.
    const struct stat st = stat_or_throw(file.fd(), local);
    session.write_file(dest, file.fd());
    // Must follow the write, which would itself move the modification time. The carried time is
    // what lets walk_up pass over an unchanged file next time.
    session.set_times_and_mode(dest, static_cast<std::uint32_t>(st.st_atim.tv_sec),
                               static_cast<std::uint32_t>(st.st_mtim.tv_sec), st.st_mode);
    return static_cast<std::int64_t>(st.st_size);
}

// A download's copy in the making: a temporary file beside the destination,
// renamed over it only once whole, so that a transfer cut short (the server
// gone, the disk full) leaves the previous file as it was and no partial one.
// The temporary file is removed unless committed.
class PartFile {
  public:
    // The template is built from dest_, not from the moved-out parameter, which relies on dest_
    // being declared before path_. The same folder is used because rename cannot cross file
    // systems. A bare "out.txt" has no parent, so its temporary file lies in the current folder.
    explicit PartFile(std::string dest)
        : dest_(std::move(dest)), path_((fs::path(dest_).parent_path() / ".tarvex-part-XXXXXX").string()) {
        // Created owner-only: the source's bits are set once the content is in.
        fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
        // mkostemp has written the real name over the X's in path_, which commit and the
        // destructor then use. The destructor does not run after a throw here, but a failed call
        // has left nothing to remove.
        if (fd_ < 0)
            throw std::system_error(errno, std::generic_category(), dest_);
    }
    // Covers a copy given up before commit as well as a commit that failed: the descriptor is
    // closed if still held, and the file removed unless it was renamed.
    ~PartFile() {
        if (fd_ >= 0)
            ::close(fd_);
        if (!committed_)
            ::unlink(path_.c_str());
    }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    int fd() const { return fd_; }
    // Closes (a file system may report a failed write only here) and puts
    // the file in place.
    void commit() {
        // Given up before the close, so that the destructor cannot close the same number again
        // after a failure; another thread may have been given it by then.
        const int fd = std::exchange(fd_, -1);
        // EINTR counts as closed: on Linux the descriptor is gone by then, and a retry could hit
        // someone else's.
        if (::close(fd) != 0 && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "Cannot write the local file " + dest_);
        // Replaces an existing destination in one step. If the destination is a link, the link
        // itself is replaced, not its target.
        if (::rename(path_.c_str(), dest_.c_str()) != 0)
            throw std::system_error(errno, std::generic_category(), dest_);
        // Set last, so that any throw above still has the destructor remove the temporary file.
        committed_ = true;
    }

  private:
    std::string dest_;
    std::string path_;
    int fd_ = -1;
    bool committed_ = false;
};

// Copies one remote file to `dest` and carries its times and permission bits
// over (not setuid and setgid: a server's file must not become a program that
// runs with this machine's user's rights); gives the local size afterwards.
std::int64_t copy_down(SftpSession& session, const std::string& remote, const std::string& dest,
                       const SftpEntry* known) {
    // Empty until read_file calls back with the remote file open, so a refused remote path creates
    // no temporary file. A later throw destroys the PartFile uncommitted.
    std::optional<PartFile> file;
    const SftpEntry attrs = session.read_file(
        remote,
        [&] {
            file.emplace(dest);
            return file->fd();
        },
        known);
    const timespec times[2] = {{static_cast<time_t>(attrs.atime), 0}, {static_cast<time_t>(attrs.mtime), 0}};
    // Done after the content, since writing moves the modification time, and before commit, so the
    // file appears under its final name with times and mode in place. The mask also drops the
    // sticky bit: 04755 becomes 0755.
    if (::futimens(file->fd(), times) != 0 || ::fchmod(file->fd(), attrs.permissions & 0777) != 0)
        throw std::system_error(errno, std::generic_category(), dest);
    // Read before commit, which gives the descriptor up.
    const auto size = static_cast<std::int64_t>(stat_or_throw(file->fd(), dest).st_size);
    file->commit();
    return size;
}

// A name from a server's listing must be one plain component: anything else
// ("..", "a/b", an absolute path) would place the copy outside the folder
// being filled.
bool plain_name(const std::string& name) {
    // A zero byte is refused because C calls would end the path there and act on a shorter name.
    // Dots inside a name are fine: "a..b" passes.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// A remote name as it can be shown in a progress line.
std::string shown_name(const std::string& name) {
    // A zero byte becomes the two characters \0, so the name does not look cut short; the quotes
    // make an empty name visible.
    std::string text;
    for (const char ch : name) {
        if (ch == '\0')
            text += "\\0";
        else
            text += ch;
    }
    return "\"" + text + "\"";
}

// Whether `path` is `root` or lies below it, by the names alone; a second
// guard behind plain_name() for every path a download writes.
bool within(const fs::path& root, const fs::path& path) {
    fs::path r = root.lexically_normal();
    // A root such as "/d/in/" ends in an empty component that no path below it would match, so it
    // is dropped. "/" is left as it is.
    if (!r.has_filename() && r.has_relative_path())
        r = r.parent_path();
    const fs::path p = path.lexically_normal();
    auto ri = r.begin();
    // Compares whole components, so "/d/inner" is not within "/d/in", as a text prefix would
    // claim. "/d/in/../x" has become "/d/x" and fails at the third component. Running out of root
    // components means a match, the root itself included.
    for (auto pi = p.begin(); ri != r.end(); ++ri, ++pi) {
        if (pi == p.end() || *pi != *ri)
            return false;
    }
    return true;
}

}  // namespace

// An empty folder gives the bare name, which keeps a relative path relative; "/" and "a" give "/a"
// without a doubled slash.
std::string remote_join(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.ends_with('/'))
        return folder + name;
    return folder + "/" + name;
}

// Gives an empty string both for "a" and for "/a", which ensureExists takes as nothing to create.
// "/srv/a/" gives "/srv/a".
std::string remote_parent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Empty for a path that ends with a slash, which is why download_directory strips those first.
std::string remote_name(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// On a web host links are not followed: uploads skip them, and folder downloads do not write
// through local ones.
SftpTransfer::SftpTransfer(std::shared_ptr<SshConnection> conn, Receiver receiver)
    : conn_(std::move(conn)), receiver_(std::move(receiver)), follow_links_(!IS_WEB_HOST) {
    // Tests the member, since the parameter has been moved from.
    if (!conn_)
        throw std::runtime_error("No server connection");
}

// Splits the caller's text at each single blank and adds the parts to the fixed names. Two blanks
// in a row yield an empty part, which excluded() never matches; a name containing a blank cannot
// be given.
std::vector<std::string> SftpTransfer::exclusion_list(const std::optional<std::string>& excludes) {
    std::vector<std::string> names(kFixedExclusions.begin(), kFixedExclusions.end());
    if (!excludes || excludes->empty())
        return names;
    std::size_t start = 0;
    for (;;) {
        const auto blank = excludes->find(' ', start);
        names.push_back(
            excludes->substr(start, blank == std::string::npos ? std::string::npos : blank - start));
        if (blank == std::string::npos)
            break;
        start = blank + 1;
    }
    return names;
}

// Climbs until a path exists, then creates on the way back. With only "/a" present, "/a/b/c" makes
// "/a/b" and then "/a/b/c". An empty path or "/" ends the climb.
void SftpTransfer::ensureExists(SftpSession& session, const std::string& path) {
    if (path.empty() || path == "/")
        return;
    if (session.try_stat(path))
        return;
    ensureExists(session, remote_parent(path));
    try {
        session.mkdir(path, kNewFolderMode);
    } catch (const std::exception&) {
        // Another transfer may have made it meanwhile.
        if (!session.try_stat(path))
            throw;
    }
}

bool SftpTransfer::excluded(const std::string& name) const {
    return !name.empty() && std::find(exclusions_.begin(), exclusions_.end(), name) != exclusions_.end();
}

// The flush is needed on stdout because progress lines begin with their line break and end without
// one.
void SftpTransfer::emit(const std::string& text) const {
    if (receiver_)
        receiver_(text);
    else
        std::cout << text << std::flush;
}

void SftpTransfer::progress(const std::string& from, const std::string& to) const {
    emit("\r\n" + from + " -> " + to);
}

void SftpTransfer::error_line(const std::string& text) const {
    emit("\r\n" + text + "\r\n");
}

TransferResult SftpTransfer::upload_file(const std::string& local_path, const std::string& remote_path) {
    try {
        SftpSession session(conn_);
        const std::string remote = session.resolve(remote_path);
        // Comes before the folder test below, so a trailing slash means a folder: "/srv/new/" has
        // the parent "/srv/new", which is created here and then found to be a folder.
        ensureExists(session, remote_parent(remote));
        std::string dest = remote;
        // An existing folder as target receives the file under its local name: "/tmp/a.txt" sent
        // to "/srv/in" arrives as "/srv/in/a.txt".
        if (auto st = session.try_stat(remote); st && st->is_directory())
            dest = remote_join(remote, fs::path(local_path).filename().string());
        progress(local_path, dest);
        TransferResult result;
        result.size = copy_up(session, local_path, dest, follow_links_);
        result.count = 1;
        return result;
    } catch (const std::exception& e) {
        report_to_stderr("upload_file", local_path, e);
        error_line(e.what());
        return TransferResult::failure(e.what());
    }
}

TransferResult SftpTransfer::download_file(const std::string& remote_path, const std::string& local_path) {
    try {
        SftpSession session(conn_);
        const std::string remote = session.resolve(remote_path);
        const fs::path local(local_path);
        // A local path "out/" has the parent "out", so the folder is made here and the file then
        // goes into it under its remote name.
        if (local.has_parent_path() && !fs::exists(local.parent_path()))
            fs::create_directories(local.parent_path());
        fs::path dest = local;
        if (fs::is_directory(local)) {
            // Checked only here, where the remote name becomes part of a local path; a remote path
            // ending in "/.." or "/" is refused.
            if (!plain_name(remote_name(remote)))
                throw std::runtime_error("Refused the file name the server gave: " + shown_name(remote));
            dest = local / remote_name(remote);
        }
        progress(remote, dest.string());
        TransferResult result;
        result.size = copy_down(session, remote, dest.string(), nullptr);
        result.count = 1;
        return result;
    } catch (const std::exception& e) {
        report_to_stderr("download_file", remote_path, e);
        error_line(e.what());
        return TransferResult::failure(e.what());
    }
}

TransferResult SftpTransfer::upload_directory(const std::string& local_path, const std::string& remote_path,
                                              const std::optional<std::string>& excludes) {
    exclusions_ = exclusion_list(excludes);
    SftpSession session(conn_);
    const std::string remote = session.resolve(remote_path);
    // The folder itself is recreated inside the target: "/home/u/site/" sent to "/var/www" fills
    // "/var/www/site".
    const std::string dest = remote_join(remote, folder_name(local_path));
    ensureExists(session, dest);
    progress(local_path, dest);
    Totals totals;
    // Device and inode of each folder from the top down to the one being walked, which lets
    // walk_up notice a link leading back to one of them.
    std::vector<FolderId> ancestors;
    struct stat st {};
    if (::stat(local_path.c_str(), &st) == 0)
        ancestors.emplace_back(st.st_dev, st.st_ino);
    walk_up(session, local_path, dest, totals, ancestors);
    TransferResult result;
    result.count = totals.count;
    result.size = totals.size;
    return result;
}

// Sorts the local entries into folders and files, recurses into the folders first and then copies
// the files. `known` is this folder's remote listing when the parent fetched it ahead. A failure
// while listing or creating folders is not caught here and ends the whole upload.
void SftpTransfer::walk_up(SftpSession& session, const fs::path& local, const std::string& remote,
                           Totals& totals, std::vector<FolderId>& ancestors,
                           std::optional<std::vector<SftpEntry>> known) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(local))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no set order; sorting makes runs repeatable.
    std::sort(names.begin(), names.end());

    // One listing answers for every entry of the folder; a remote link (or
    // a folder that cannot be listed) is asked about by itself.
    std::optional<std::unordered_map<std::string, SftpEntry>> listing;
    // Reached for the top folder, for a folder not fetched ahead, and for one whose listing was
    // refused. If this attempt is refused too, `listing` stays empty and each file is asked about
    // singly.
    if (!known)
        known = std::move(session.list_many({remote}).front());
    if (known) {
        listing.emplace();
        for (auto& entry : *known)
            listing->emplace(entry.name, std::move(entry));
    }
    auto remote_entry = [&](const std::string& name, const std::string& path) -> std::optional<SftpEntry> {
        if (!listing)
            return session.try_stat(path);
        auto it = listing->find(name);
        if (it == listing->end())
            return std::nullopt;
        // The listing describes the link itself, so its size and time would say nothing of the
        // file behind it.
        if (it->second.type == SSH_FILEXFER_TYPE_SYMLINK)
            return session.try_stat(path);
        return it->second;
    };

    // False for a remote link and when there is no listing; the caller then goes through
    // ensureExists, which asks the server.
    auto listed_as_folder = [&](const std::string& name) {
        if (!listing)
            return false;
        auto it = listing->find(name);
        return it != listing->end() && it->second.is_directory();
    };

    std::vector<std::pair<std::string, struct stat>> folders;
    std::vector<std::pair<std::string, struct stat>> files;
    for (const auto& name : names) {
        if (excluded(name))
            continue;
        struct stat st {};
        const fs::path path = local / name;
        // An entry that cannot be examined, such as a dangling link when links are followed, is
        // passed over without a message.
        if ((follow_links_ ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
            continue;
        // Can be true only after lstat, that is when links are not followed. Sockets, pipes and
        // devices match no branch and are left out silently.
        if (S_ISLNK(st.st_mode))
            error_line("Skipped a link: " + path.string());
        else if (S_ISDIR(st.st_mode))
            folders.emplace_back(name, st);
        else if (S_ISREG(st.st_mode))
            files.emplace_back(name, st);
    }

    // The listings of the subfolders that exist already, all in one go.
    std::vector<std::string> existing;
    for (const auto& [name, st] : folders) {
        if (listed_as_folder(name))
            existing.push_back(name);
    }
    std::unordered_map<std::string, std::optional<std::vector<SftpEntry>>> sublistings;
    if (!existing.empty()) {
        std::vector<std::string> paths;
        for (const auto& name : existing)
            paths.push_back(remote_join(remote, name));
        auto lists = session.list_many(paths);
        // Answers are paired with names by position, so `paths` must keep the order of `existing`.
        for (std::size_t i = 0; i < existing.size(); ++i)
            sublistings.emplace(existing[i], std::move(lists[i]));
    }

    for (const auto& [name, st] : folders) {
        const fs::path sub_local = local / name;
        const std::string sub_remote = remote_join(remote, name);
        const FolderId id{st.st_dev, st.st_ino};
        // With site/loop linking to site, the identity of loop equals an ancestor's and the
        // descent stops. Two sibling links to one folder are both copied, since only the current
        // chain is compared.
        if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) {
            error_line("Skipped a folder link that leads back into the tree: " + sub_local.string());
            continue;
        }
        progress(sub_local.string(), sub_remote);
        if (!listed_as_folder(name))
            ensureExists(session, sub_remote);
        // The entry must stand for just the recursion. An exception skips the pop, but then the
        // whole walk ends and the list with it.
        ancestors.push_back(id);
        auto sub = sublistings.find(name);
        walk_up(session, sub_local, sub_remote, totals, ancestors,
                sub == sublistings.end() ? std::nullopt : std::move(sub->second));
        ancestors.pop_back();
    }

    for (const auto& [name, st] : files) {
        const fs::path file = local / name;
        const std::string dest = remote_join(remote, name);
        try {
            const std::optional<SftpEntry> there = remote_entry(name, dest);
            // Whole seconds are compared, as the protocol carries no fractions. Local time 1000
            // and size 50 against the same remotely is skipped; time 1001 or size 51 is copied; an
            // older local file of equal size is not.
            const bool copy = !there || st.st_mtim.tv_sec > static_cast<time_t>(there->mtime) ||
                              static_cast<std::uint64_t>(st.st_size) != there->size;
            if (!copy)
                continue;
            progress(file.string(), dest);
            // Totals grow only after a copy has succeeded, so skipped and failed files are not
            // counted.
            totals.size += copy_up(session, file.string(), dest, follow_links_);
            totals.count += 1;
        } catch (const std::exception& e) {
            report_to_stderr("upload_directory", file.string(), e);
            // A lost connection ends the whole transfer as a failure; any
            // other failure ends this folder only.
            if (!conn_->is_alive())
                throw;
            error_line(e.what());
            return;
        }
    }
}

TransferResult SftpTransfer::download_directory(const std::string& remote_path, const std::string& local_path,
                                                const std::optional<std::string>& excludes) {
    exclusions_ = exclusion_list(excludes);
    SftpSession session(conn_);
    const std::string remote = session.resolve(remote_path);
    // The server's own path for "/" has no last name: its entries then go
    // straight into `local_path`.
    const std::string name = remote_name(strip_trailing_slash(remote));
    if (!name.empty() && !plain_name(name))
        throw std::runtime_error("Refused the folder name the server gave: " + shown_name(remote));
    fs::create_directories(local_path);
    // With an empty name this only adds a trailing separator, which within() copes with.
    const fs::path dest = fs::path(local_path) / name;
    fs::create_directories(dest);
    // Must be set before the walk, which checks each entry's path against it.
    root_ = dest;
    progress(remote, dest.string());
    Totals totals;
    walk_down(session, remote, dest, totals);
    TransferResult result;
    result.count = totals.count;
    result.size = totals.size;
    return result;
}

void SftpTransfer::walk_down(SftpSession& session, const std::string& remote, const fs::path& local,
                             Totals& totals, std::optional<std::vector<SftpEntry>> known) {
    // A folder the pipelined listing could not read is listed again on its
    // own, which fails with the server's reason.
    const std::vector<SftpEntry> entries = known ? std::move(*known) : session.list(remote);
    // Points into `entries`, which is const and lives until the loops below are done, so the
    // pointers stay valid.
    std::vector<const SftpEntry*> wanted;
    for (const auto& entry : entries) {
        // Tested before the name check, so an excluded entry causes no message.
        if (excluded(entry.name))
            continue;
        if (!plain_name(entry.name) || !within(root_, local / entry.name)) {
            error_line("Skipped an entry whose name leads out of its folder: " + shown_name(entry.name) +
                       " in " + remote);
            continue;
        }
        wanted.push_back(&entry);
    }
    std::vector<std::string> subfolders;
    for (const SftpEntry* entry : wanted) {
        if (entry->is_directory())
            subfolders.push_back(remote_join(remote, entry->name));
    }
    // Listing i belongs to the i-th folder in `wanted`, and next_sub keeps step. Each folder met
    // in the loop must advance it once: if the first of two were skipped without that, the second
    // would be filled from the first's listing.
    auto sublistings = session.list_many(subfolders);
    std::size_t next_sub = 0;
    for (const SftpEntry* wanted_entry : wanted) {
        const SftpEntry& entry = *wanted_entry;
        const std::string sub_remote = remote_join(remote, entry.name);
        const fs::path sub_local = local / entry.name;
        struct stat link {};
        // within() judges by names alone and cannot see that a local link would carry the writes
        // elsewhere, so the file system is asked here.
        if (!follow_links_ && ::lstat(sub_local.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            error_line("Skipped a local link in the way: " + sub_local.string());
            if (entry.is_directory())
                ++next_sub;  // its listing was fetched ahead
            continue;
        }
        // Entries that are neither folder nor regular file, remote links among them since the
        // listing does not follow them, are skipped without a message.
        if (entry.is_directory()) {
            progress(sub_remote, sub_local.string());
            fs::create_directories(sub_local);
            walk_down(session, sub_remote, sub_local, totals, std::move(sublistings[next_sub++]));
        } else if (entry.is_regular()) {
            try {
                struct stat st {};
                const bool present = ::stat(sub_local.c_str(), &st) == 0;
                // The mirror of the test in walk_up. It settles after one run because copy_down
                // gives the local file the remote time.
                const bool copy = !present || static_cast<time_t>(entry.mtime) > st.st_mtim.tv_sec ||
                                  static_cast<std::uint64_t>(st.st_size) != entry.size;
                if (!copy)
                    continue;
                progress(sub_remote, sub_local.string());
                // Passing the listed attributes spares a request for each file.
                totals.size += copy_down(session, sub_remote, sub_local.string(), &entry);
                totals.count += 1;
            } catch (const std::exception& e) {
                report_to_stderr("download_directory", sub_remote, e);
                // A lost connection ends the whole download. Otherwise the rest of this folder is
                // given up, later subfolders included since entries are taken in listing order,
                // and the parent's walk goes on.
                if (!conn_->is_alive())
                    throw;
                error_line(e.what());
                return;
            }
        }
    }
}

}  // namespace tarvex
