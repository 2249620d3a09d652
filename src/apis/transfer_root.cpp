/*
 * Decides which local paths a transfer or a key file may use on a web host. The constructor makes
 * the base folder and resolves the allowed and forbidden folders once; after that nothing in the
 * object changes. resolve() refuses bad text first, makes the path absolute, lets folder_of() pick
 * the allowed folder, then walks the steps below that folder on disk looking for links. Both
 * factories start from the same team folder, and they differ in whether the operator's folders are
 * allowed as well.
 */
#include "apis/transfer_root.h"

#include "apis/private_file.h"
#include "consts/consts.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace tarvex {

namespace fs = std::filesystem;

namespace {

// Folders of the system whose entries are views of processes and devices,
// never files a team transfers.
const fs::path kSystemFolders[] = {"/proc", "/sys", "/dev"};

// Compares name by name, not by text: /work/ab is not within /work/a, though its text starts
// alike. A folder counts as within itself.
bool within(const fs::path& folder, const fs::path& path) {
    auto f = folder.begin();
    auto p = path.begin();
    for (; f != folder.end(); ++f, ++p) {
        if (f->empty())
            continue;  // the empty last element of a folder written with a trailing "/"
        if (p == path.end() || *f != *p)
            return false;
    }
    return true;
}

// `path` absolute and lexically normal, without a trailing separator.
fs::path normal_absolute(const fs::path& path) {
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.ends_with('/'))
        text.pop_back();
    return text;
}

fs::path settled(const fs::path& path) {
    // Links in the part that exists are resolved here, since resolve() refuses links only below
    // the folder. If that fails, the folder keeps its written form.
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(path, ec);
    return normal_absolute(ec ? path : resolved);
}

std::vector<fs::path> operator_folders() {
    std::vector<fs::path> folders;
    const char* value = std::getenv("TARVEX_TRANSFER_ROOTS");
    std::string rest = value ? value : "";
    while (!rest.empty()) {
        // find() gives npos for the last entry, and substr() then takes the rest: "/a:/b" yields
        // /a, then /b.
        const auto colon = rest.find(':');
        const std::string entry = rest.substr(0, colon);
        rest = colon == std::string::npos ? std::string() : rest.substr(colon + 1);
        // Only absolute folders: a relative one would depend on the
        // program's working folder.
        if (!entry.empty() && entry.front() == '/')
            folders.emplace_back(entry);
    }
    return folders;
}

fs::path team_work_folder(const std::string& team_id) {
    // The id becomes one folder name, so anything that could climb or split into more folders is
    // refused.
    if (team_id.empty() || team_id == "." || team_id == ".." || team_id.find('/') != std::string::npos ||
        team_id.find('\0') != std::string::npos)
        throw PathRefused("This web host has no work folder for the team '" + team_id + "'");
    return fs::path(data_dir()) / "work" / team_id;
}

}  // namespace

TransferRoot::TransferRoot(fs::path base, std::vector<fs::path> extra, fs::path forbidden) {
    make_private_folder(base.string());
    base_ = settled(base);
    for (const auto& folder : extra)
        extra_.push_back(settled(folder));
    forbidden_ = settled(forbidden);
}

TransferRoot TransferRoot::work_folder(const std::string& team_id) {
    return TransferRoot(team_work_folder(team_id), operator_folders(), data_dir());
}

TransferRoot TransferRoot::key_folder(const std::string& team_id) {
    return TransferRoot(team_work_folder(team_id) / "keys", {}, data_dir());
}

const fs::path* TransferRoot::folder_of(const fs::path& path) const {
    // The base comes first because it lies inside the forbidden data folder; testing forbidden_
    // earlier would refuse a team its own files. forbidden_ in turn precedes extra_, so that
    // naming a parent of the data folder opens nothing in it.
    if (within(base_, path))
        return &base_;
    if (within(forbidden_, path))
        return nullptr;
    for (const auto& system : kSystemFolders) {
        if (within(system, path))
            return nullptr;
    }
    for (const auto& folder : extra_) {
        if (within(folder, path))
            return &folder;
    }
    return nullptr;
}

std::string TransferRoot::resolve(const std::string& text) const {
    const std::string shown = "'" + text + "'";
    if (text.empty())
        throw PathRefused("No local path given");
    if (text.find('\0') != std::string::npos)
        throw PathRefused("A local path cannot hold a NUL character");
    if (text.front() == '~')
        throw PathRefused("The local path " + shown +
                          " names a home folder; on a web host local paths are relative to the team's "
                          "work folder");
    const fs::path given(text);
    for (const auto& part : given) {
        if (part == "..")
            throw PathRefused("The local path " + shown + " leads up with '..'");
    }
    const fs::path full = normal_absolute(given.is_absolute() ? given : base_ / given);
    const fs::path* folder = folder_of(full);
    if (!folder)
        throw PathRefused("The local path " + shown + " is outside the team's work folder " + base_.string() +
                          " and the transfer folders of this web host");
    // Every step below the allowed folder must be what it says: a link
    // would lead anywhere, at the moment of the copy.
    fs::path step = *folder;
    // Skips as many names as the folder has: for folder /srv/in and path /srv/in/a/b the walk
    // checks /srv/in/a, then /srv/in/a/b.
    for (auto part = std::next(full.begin(), std::distance(folder->begin(), folder->end()));
         part != full.end(); ++part) {
        step /= *part;
        struct stat st {};
        if (::lstat(step.c_str(), &st) != 0) {
            // Nothing can exist below a missing step, so the walk ends and a path yet to be made
            // is accepted.
            if (errno == ENOENT)
                break;
            throw PathRefused("The local path " + shown + " cannot be checked: " +
                              std::error_code(errno, std::generic_category()).message());
        }
        if (S_ISLNK(st.st_mode))
            throw PathRefused("The local path " + shown + " goes through a link (" + step.string() +
                              "); links are not followed on a web host");
    }
    // A trailing separator says "into this folder" to a download.
    return text.ends_with('/') && full != full.root_path() ? full.string() + "/" : full.string();
}

}  // namespace tarvex
