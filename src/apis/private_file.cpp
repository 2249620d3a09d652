/*
 * Replaces a file in one step: the content goes to a temporary file beside the target, is flushed
 * to disk and is then renamed over it, after any absent parent folders have been created for the
 * owner only.
 */
#include "apis/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

namespace tarvex {
namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
    throw std::system_error(error, std::generic_category(), what + " " + path);
}

}  // namespace

void make_private_folder(const std::string& folder) {
    namespace fs = std::filesystem;
    if (folder.empty() || fs::is_directory(folder))
        return;
    // With only a present, a/b/c makes b, then c. The root is its own parent, which ends the
    // recursion.
    const fs::path parent = fs::path(folder).parent_path();
    if (!parent.empty() && parent != fs::path(folder))
        make_private_folder(parent.string());
    // Another process may create the folder after the check above, so EEXIST counts as success.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        fail("cannot create the folder", folder, errno);
}

void write_private_file(const std::string& path, const std::string& content) {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    make_private_folder(folder);
    // The same folder means the same file system, which rename needs.
    std::string name = path + ".tx-XXXXXX";
    std::vector<char> temp(name.begin(), name.end());
    temp.push_back('\0');
    // mkstemp creates the file 0600 under a name no other writer holds.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        fail("cannot write", path, errno);
    std::size_t done = 0;
    int error = 0;
    // A write may take only part of the data, so each round continues at done.
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (!error && ::fsync(fd) != 0)
        error = errno;
    // Closes after a failure too, but keeps the first error.
    if (::close(fd) != 0 && !error)
        error = errno;
    if (!error && ::rename(temp.data(), path.c_str()) != 0)
        error = errno;
    if (error) {
        ::unlink(temp.data());
        fail("cannot write", path, error);
    }
}

}  // namespace tarvex
