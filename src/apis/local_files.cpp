#include "apis/local_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "server/unique_fd.h"
#include "sshutils/shell_text.h"
#include "tools/json_text.h"
#include "tools/tools.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

[[noreturn]] void throw_errno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

struct FolderId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FolderId&) const = default;
};

std::string last_component(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const auto slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// A tree is written as JSON text straight into one buffer: a tree has a node
// per entry, and building those as JSON values (a record, its field texts,
// freed again after the reply is written) cost more than reading the folders.

// "{" and the fields every node starts with; a root node also has `root`.
void append_node_start(std::string& out, std::string_view title, std::string_view path, bool root = false) {
    out += root ? R"({"root":true,"title":)" : R"({"title":)";
    append_json_string(out, title);
    out += R"(,"key":")";
    append_key(out, path);
    out += R"(","path":)";
    append_json_string(out, path);
}

void append_file_node(std::string& out, std::string_view title, std::string_view path) {
    append_node_start(out, title, path);
    out += R"(,"isLeaf":true})";
}

// Folders are opened relative to their parent and read with getdents64 into
// one buffer: no path walk from the root and no DIR stream for each folder
// of a tree.
constexpr int kFolderOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// One entry of a folder being listed; its name lies in WalkState::names.
struct Entry {
    std::uint32_t at;    // offset of the name (followed by a NUL)
    std::uint32_t size;  // length of the name
    unsigned char type;  // DT_* as read, then kFolder, kFile or kLeftOut
};
constexpr unsigned char kFolder = DT_DIR, kFile = DT_REG, kLeftOut = 0xff;

// What one walking thread keeps while it goes down a tree. The entries and
// names of each folder on the way down lie above those of its parent and are
// dropped when it is done, so a whole walk allocates these few buffers only.
struct WalkState {
    const ExclusionPatterns* patterns;
    std::vector<FolderId> ancestors;  // folders on the current path, the current one last
    std::string path;                 // path of the folder being listed
    std::string names;
    std::vector<Entry> entries;
    std::string out;  // the JSON text written so far
};

std::string_view name_of(const WalkState& state, const Entry& entry) {
    return {state.names.data() + entry.at, entry.size};
}

// Appends the entries of the open folder `fd` ("." and ".." left out) with
// the type it reports (DT_UNKNOWN where it cannot).
void read_entries(int fd, WalkState& state) {
    // One buffer per thread: a folder is read to its end before the walk goes
    // down into its children.
    constexpr std::size_t kBufferSize = 32 * 1024;
    thread_local const std::unique_ptr<dirent64[]> storage(new dirent64[kBufferSize / sizeof(dirent64)]);
    char* const buffer = reinterpret_cast<char*>(storage.get());
    for (;;) {
        const ssize_t n = ::getdents64(fd, buffer, kBufferSize);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw_errno(errno, state.path);
        }
        if (n == 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            state.entries.push_back({static_cast<std::uint32_t>(state.names.size()),
                                     static_cast<std::uint32_t>(name.size()), entry->d_type});
            state.names.append(name);
            state.names += '\0';
        }
    }
}

void write_children(const UniqueFd& dir, WalkState& state, bool parallel);

// Writes the node of the subfolder `name` of the open folder `dir` (whose
// path is state.path), with its children, after a "," unless `first`. False
// when it went away (or became a file) meanwhile: nothing is written then.
bool write_folder_node(const UniqueFd& dir, const char* name, bool first, WalkState& state) {
    const std::size_t parent_size = state.path.size();
    if (parent_size == 0 || state.path.back() != '/')
        state.path += '/';
    state.path += name;
    const UniqueFd child(::openat(dir.get(), name, kFolderOpenFlags));
    struct stat st {};
    if (!child || ::fstat(child.get(), &st) != 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) {
            state.path.resize(parent_size);
            return false;
        }
        throw_errno(error, state.path);
    }
    if (!first)
        state.out += ',';
    append_node_start(state.out, name, state.path);
    state.out += R"(,"children":)";
    // A link back to a folder on the current path would repeat it forever.
    const FolderId id{st.st_dev, st.st_ino};
    if (std::find(state.ancestors.begin(), state.ancestors.end(), id) == state.ancestors.end()) {
        state.ancestors.push_back(id);
        write_children(child, state, false);
        state.ancestors.pop_back();
    } else {
        state.out += "[]";
    }
    state.out += '}';
    state.path.resize(parent_size);
    return true;
}

// Threads that walk the subfolders of a tree's top folder, the caller's
// included: a tree listing is mostly system calls, which run side by side on
// separate cores.
constexpr std::size_t kWalkThreads = 4;

// Writes the nodes of the subfolders `names` of the top folder `dir`, walked
// by a few threads of this call (joined before it returns), in their order,
// the first after a "," unless `first`. A failure in one subfolder fails the
// walk, as it would walked alone. Returns whether `first` still holds.
bool write_subfolders_in_parallel(const UniqueFd& dir, const std::vector<std::string>& names, bool first,
                                  WalkState& state) {
    std::vector<std::string> nodes(names.size());
    std::vector<std::exception_ptr> failures(names.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        const auto fresh = [&] { return WalkState{state.patterns, state.ancestors, state.path, {}, {}, {}}; };
        WalkState own = fresh();
        for (std::size_t i; (i = next.fetch_add(1)) < names.size();) {
            try {
                own.out.clear();
                if (write_folder_node(dir, names[i].c_str(), true, own))
                    nodes[i] = own.out;
            } catch (...) {
                failures[i] = std::current_exception();
                own = fresh();
            }
        }
    };
    const std::size_t helpers = std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()),
                                                       kWalkThreads, names.size()}) -
                                1;
    {
        std::vector<std::jthread> threads;
        threads.reserve(helpers);
        for (std::size_t t = 0; t < helpers; ++t)
            threads.emplace_back(work);
        work();
    }
    for (const auto& failure : failures)
        if (failure)
            std::rethrow_exception(failure);
    std::size_t size = state.out.size();
    for (const std::string& node : nodes)
        size += node.size() + 1;
    state.out.reserve(size);
    for (const std::string& node : nodes) {
        if (node.empty())
            continue;
        if (!first)
            state.out += ',';
        first = false;
        state.out += node;
    }
    return first;
}

// Writes the list of nodes of the open folder `dir` at state.path: folders
// first, then files, each group in byte order of names; with `parallel`, its
// subfolders are walked by several threads.
void write_children(const UniqueFd& dir, WalkState& state, bool parallel) {
    const std::size_t first_entry = state.entries.size(), names_size = state.names.size();
    read_entries(dir.get(), state);
    std::sort(state.entries.begin() + static_cast<std::ptrdiff_t>(first_entry), state.entries.end(),
              [&](const Entry& a, const Entry& b) { return name_of(state, a) < name_of(state, b); });

    // What each entry is, and whether a pattern leaves it out.
    const std::size_t path_size = state.path.size();
    const bool add_slash = path_size == 0 || state.path.back() != '/';
    std::size_t folders = 0;
    for (std::size_t i = first_entry; i < state.entries.size(); ++i) {
        Entry& entry = state.entries[i];
        const char* name = state.names.data() + entry.at;
        // Links and unknown kinds are followed to see what they are.
        if (entry.type != DT_DIR && entry.type != DT_REG) {
            struct stat st {};
            if (::fstatat(dir.get(), name, &st, 0) != 0)
                entry.type = kLeftOut;  // a broken link, or gone meanwhile
            else
                entry.type = S_ISDIR(st.st_mode) ? kFolder : S_ISREG(st.st_mode) ? kFile : kLeftOut;
            if (entry.type == kLeftOut)
                continue;
        }
        if (add_slash)
            state.path += '/';
        state.path.append(name, entry.size);
        if (state.patterns->excludes(name_of(state, entry), state.path))
            entry.type = kLeftOut;
        state.path.resize(path_size);
        if (entry.type == kFolder)
            ++folders;
    }

    state.out += '[';
    bool first = true;
    if (parallel && folders > 1) {
        std::vector<std::string> names;
        names.reserve(folders);
        for (std::size_t i = first_entry; i < state.entries.size(); ++i)
            if (state.entries[i].type == kFolder)
                names.emplace_back(name_of(state, state.entries[i]));
        first = write_subfolders_in_parallel(dir, names, first, state);
    } else {
        // The walk below adds entries and names, which may move these
        // buffers: entries are taken by index, names by offset.
        for (std::size_t i = first_entry; i < state.entries.size(); ++i) {
            if (state.entries[i].type != kFolder)
                continue;
            const std::string name(name_of(state, state.entries[i]));
            if (write_folder_node(dir, name.c_str(), first, state))
                first = false;
        }
    }
    for (std::size_t i = first_entry; i < state.entries.size(); ++i) {
        const Entry& entry = state.entries[i];
        if (entry.type != kFile)
            continue;
        if (!first)
            state.out += ',';
        first = false;
        if (add_slash)
            state.path += '/';
        state.path.append(name_of(state, entry));
        append_file_node(state.out, name_of(state, entry), state.path);
        state.path.resize(path_size);
    }
    state.out += ']';
    state.entries.resize(first_entry);
    state.names.resize(names_size);
}

std::string walk(const std::string& path, const ExclusionPatterns& patterns) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return "[]";
    WalkState state{&patterns, {}, path, {}, {}, {}};
    if (S_ISREG(st.st_mode)) {
        state.out += '[';
        append_file_node(state.out, last_component(path), path);
        state.out += ']';
        return std::move(state.out);
    }
    if (!S_ISDIR(st.st_mode))
        return "[]";
    const UniqueFd dir(::open(path.c_str(), kFolderOpenFlags));
    if (!dir)
        throw_errno(errno, path);
    state.ancestors.push_back({st.st_dev, st.st_ino});
    write_children(dir, state, true);
    return std::move(state.out);
}

mode_t default_file_mode() {
    // The process umask, read without changing it (umask(2) would race with
    // other threads creating files).
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(0666 & ~std::strtoul(line.c_str() + 6, nullptr, 8));
    }
    return 0644;
}

void write_all(int fd, const std::string& data, const std::string& path) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw_errno(errno, path);
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string files_json(const std::string& path, const ExclusionPatterns& patterns) {
    return walk(path, patterns);
}

Json get_files(const std::string& path, const ExclusionPatterns& patterns) {
    return Json::parse(files_json(path, patterns));
}

std::string root_node_json(const std::string& path, const ExclusionPatterns& patterns) {
    std::string out;
    append_node_start(out, last_component(path), path, true);
    out += R"(,"children":)";
    struct stat st {};
    out += (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? walk(path, patterns) : "[]";
    out += '}';
    return out;
}

std::string read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("Cannot read " + path);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw std::runtime_error("Cannot read " + path);
    if (!is_valid_utf8(bytes))
        throw std::runtime_error("Not UTF-8 text: " + path);
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r') {
            text += '\n';
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n')
                ++i;
        } else {
            text += bytes[i];
        }
    }
    return text;
}

void save_text_file(const std::string& path, const std::string& content) {
    std::error_code ec;
    std::string target = path;
    if (fs::is_symlink(path, ec)) {
        const fs::path resolved = fs::weakly_canonical(path, ec);
        if (ec)
            throw_errno(ec.value(), path);
        target = resolved.string();
    }
    struct stat st {};
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode))
        throw_errno(EISDIR, path);
    const mode_t mode = exists ? (st.st_mode & 07777) : default_file_mode();

    const fs::path folder = fs::path(target).parent_path();
    std::string temp =
        (folder.empty() ? fs::path(".") : folder).string() + "/." + last_component(target) + ".tx-XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        throw_errno(errno, path);
    bool closed = false;
    try {
        write_all(fd, content, path);
        if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0)
            throw_errno(errno, path);
        // Keeps the owner when we may (as root for another user's file).
        if (exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()))
            (void)::fchown(fd, st.st_uid, st.st_gid);
        closed = true;
        if (::close(fd) != 0)
            throw_errno(errno, path);
    } catch (...) {
        if (!closed)
            ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        throw_errno(error, path);
    }
}

std::string existing_file(const std::string& path) {
    std::error_code ec;
    if (path.empty() || !fs::is_regular_file(path, ec))
        return {};
    const fs::path absolute = fs::absolute(path, ec);
    if (ec)
        return {};
    return absolute.lexically_normal().string();
}

}  // namespace tarvex
