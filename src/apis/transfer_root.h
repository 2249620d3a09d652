#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvex {

// A local path that a web host will not read or write for a client.
class PathRefused : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Where the local side of a transfer (and a login's key file) may be on a
// web host: the files there belong to several teams and to the web host
// itself, so a team reaches only its own work folder <data>/work/<team id>
// and the folders the operator names in TARVEX_TRANSFER_ROOTS (colon-
// separated; folders mounted for transfers). The rest of the data folder
// stays out even when a named folder holds it, and so do /proc, /sys and
// /dev. A path is judged by its text and by what is on disk: no "..", no
// "~", no link at any depth below the folder it falls in.
//
// Threads: an object is immutable after construction; any thread may use it.
// resolve() looks at the file system, so a path is judged as it is then.
class TransferRoot {
  public:
    // `base`: what relative paths resolve against (made 0700 with its
    // parents when missing); `extra`: further folders absolute paths may be
    // in; `forbidden`: a folder nothing outside `base` may be in.
    TransferRoot(std::filesystem::path base, std::vector<std::filesystem::path> extra,
                 std::filesystem::path forbidden);

    // The team's work folder, with the operator's transfer folders.
    // Throws PathRefused for a team id that is no plain name.
    static TransferRoot work_folder(const std::string& team_id);
    // The team's key files: the work folder's keys/, nothing else.
    static TransferRoot key_folder(const std::string& team_id);

    // The absolute path `text` names: a relative one below base(), an
    // absolute one as it is, lexically normal (a trailing "/" kept: a
    // download then goes into that folder). Throws PathRefused, with the reason, for
    // anything outside the allowed folders.
    std::string resolve(const std::string& text) const;

    const std::filesystem::path& base() const { return base_; }

  private:
    // The allowed folder `path` (lexically normal, absolute) falls in, or
    // null.
    const std::filesystem::path* folder_of(const std::filesystem::path& path) const;

    std::filesystem::path base_;
    std::vector<std::filesystem::path> extra_;
    std::filesystem::path forbidden_;
};

}  // namespace tarvex
