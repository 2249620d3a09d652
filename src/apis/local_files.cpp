#include "apis/local_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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

std::string join(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

std::string last_component(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const auto slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// A node built field by field: initializer lists of records build and copy
// a temporary for every field, and a tree has a node per entry.
Json make_node(std::string title, std::string path, std::size_t fields) {
    Json node = Json::object();
    auto& obj = node.get_ref<Json::object_t&>();
    obj.reserve(fields);
    std::string key = get_key(path);
    obj.emplace_back("title", std::move(title));
    obj.emplace_back("key", std::move(key));
    obj.emplace_back("path", std::move(path));
    return node;
}

Json file_node(std::string name, std::string path) {
    Json node = make_node(std::move(name), std::move(path), 4);
    node.get_ref<Json::object_t&>().emplace_back("isLeaf", true);
    return node;
}

// Folders are opened relative to their parent and read with getdents64 into
// one buffer: no path walk from the root and no DIR stream for each folder
// of a tree.
using FolderFd = UniqueFd;

constexpr int kFolderOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

using FolderNames = std::vector<std::pair<std::string, unsigned char>>;

// Fills `names` with the names in the folder and the type it reports
// (DT_UNKNOWN where it cannot), "." and ".." left out, sorted by bytes.
void read_folder_names(int fd, const std::string& path, FolderNames& names) {
    names.clear();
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
            throw_errno(errno, path);
        }
        if (n == 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..")
                names.emplace_back(name, entry->d_type);
        }
    }
    std::sort(names.begin(), names.end());
}

Json folder_node(const FolderFd& dir, std::string name, std::string full, const ExclusionPatterns& patterns,
                 std::vector<FolderId>& ancestors);
std::vector<Json> walk_subfolders_in_parallel(const FolderFd& dir,
                                              std::vector<std::pair<std::string, std::string>>& folders,
                                              const ExclusionPatterns& patterns,
                                              const std::vector<FolderId>& ancestors);

// Threads that walk the subfolders of a tree's top folder, the caller's
// included: a tree listing is mostly system calls and small allocations,
// which run side by side on separate cores.
constexpr std::size_t kWalkThreads = 4;

// The children of the open folder `dir` at `path`, whose identity is the
// last of `ancestors`; with `parallel`, its subfolders are walked by several
// threads.
Json walk_folder(const FolderFd& dir, const std::string& path, const ExclusionPatterns& patterns,
                 std::vector<FolderId>& ancestors, bool parallel) {
    // The names are taken out before the walk goes down, so one list per
    // thread serves every folder: a tree allocates no list per folder for
    // them, and big allocations are what make the allocator sweep its free
    // lists.
    thread_local FolderNames names;
    read_folder_names(dir.get(), path, names);

    std::vector<std::pair<std::string, std::string>> folders, files;
    const auto folder_count = static_cast<std::size_t>(
        std::count_if(names.begin(), names.end(), [](const auto& n) { return n.second == DT_DIR; }));
    folders.reserve(folder_count);
    files.reserve(names.size() - folder_count);
    for (auto& [name, type] : names) {
        bool is_folder = type == DT_DIR;
        bool is_file = type == DT_REG;
        // Links and unknown kinds are followed to see what they are.
        if (!is_folder && !is_file) {
            struct stat st {};
            if (::fstatat(dir.get(), name.c_str(), &st, 0) != 0)
                continue;  // a broken link, or gone meanwhile
            is_folder = S_ISDIR(st.st_mode);
            is_file = S_ISREG(st.st_mode);
            if (!is_folder && !is_file)
                continue;
        }
        std::string full = join(path, name);
        if (patterns.excludes(name, full))
            continue;
        (is_folder ? folders : files).emplace_back(std::move(name), std::move(full));
    }
    names.clear();

    Json nodes = Json::array();
    auto& list = nodes.get_ref<Json::array_t&>();
    list.reserve(folders.size() + files.size());
    if (parallel && folders.size() > 1) {
        for (auto& node : walk_subfolders_in_parallel(dir, folders, patterns, ancestors))
            if (!node.is_null())
                list.push_back(std::move(node));
    } else {
        for (auto& [name, full] : folders)
            if (Json node = folder_node(dir, std::move(name), std::move(full), patterns, ancestors);
                !node.is_null())
                list.push_back(std::move(node));
    }
    for (auto& [name, full] : files)
        list.push_back(file_node(std::move(name), std::move(full)));
    return nodes;
}

// The node of the subfolder `name` of the open folder `dir`, with its
// children; null when it went away (or became a file) meanwhile.
Json folder_node(const FolderFd& dir, std::string name, std::string full, const ExclusionPatterns& patterns,
                 std::vector<FolderId>& ancestors) {
    const FolderFd child(::openat(dir.get(), name.c_str(), kFolderOpenFlags));
    struct stat st {};
    if (child.get() < 0 || ::fstat(child.get(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return nullptr;
        throw_errno(errno, full);
    }
    // A link back to a folder on the current path would repeat it forever.
    Json children;
    const FolderId id{st.st_dev, st.st_ino};
    if (std::find(ancestors.begin(), ancestors.end(), id) == ancestors.end()) {
        ancestors.push_back(id);
        children = walk_folder(child, full, patterns, ancestors, false);
        ancestors.pop_back();
    } else {
        children = Json::array();
    }
    Json node = make_node(std::move(name), std::move(full), 4);
    node.get_ref<Json::object_t&>().emplace_back("children", std::move(children));
    return node;
}

// The nodes of the subfolders of the top folder, walked by a few threads of
// this call (joined before it returns), in the order of `folders`. A failure
// in one subfolder fails the walk, as it would walked alone.
std::vector<Json> walk_subfolders_in_parallel(const FolderFd& dir,
                                              std::vector<std::pair<std::string, std::string>>& folders,
                                              const ExclusionPatterns& patterns,
                                              const std::vector<FolderId>& ancestors) {
    std::vector<Json> nodes(folders.size());
    std::vector<std::exception_ptr> failures(folders.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        std::vector<FolderId> path = ancestors;
        for (std::size_t i; (i = next.fetch_add(1)) < folders.size();) {
            try {
                nodes[i] = folder_node(dir, std::move(folders[i].first), std::move(folders[i].second),
                                       patterns, path);
            } catch (...) {
                failures[i] = std::current_exception();
                path = ancestors;
            }
        }
    };
    const std::size_t helpers = std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()),
                                                       kWalkThreads, folders.size()}) -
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
    return nodes;
}

Json walk(const std::string& path, const ExclusionPatterns& patterns) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return Json::array();
    if (S_ISREG(st.st_mode))
        return Json::array({file_node(last_component(path), path)});
    if (!S_ISDIR(st.st_mode))
        return Json::array();
    const FolderFd dir(::open(path.c_str(), kFolderOpenFlags));
    if (dir.get() < 0)
        throw_errno(errno, path);
    std::vector<FolderId> ancestors{{st.st_dev, st.st_ino}};
    return walk_folder(dir, path, patterns, ancestors, true);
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

Json get_files(const std::string& path, const ExclusionPatterns& patterns) {
    return walk(path, patterns);
}

Json root_node(const std::string& path, const ExclusionPatterns& patterns) {
    Json node{{"root", true}, {"title", last_component(path)}, {"key", get_key(path)}, {"path", path}};
    struct stat st {};
    node["children"] =
        (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? walk(path, patterns) : Json::array();
    return node;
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
