#pragma once

#include <string>

namespace tarvex {

// Local files that hold passwords, keys or team data. Plain functions on the
// caller's thread; callers order concurrent writers of one file themselves.

// Makes `folder` and its missing parents; each folder made here is readable
// and writable by its owner only. Throws std::system_error.
void make_private_folder(const std::string& folder);

// Replaces `path` with `content` without ever leaving a half-written file:
// an owner-only temporary file beside it is written, flushed and renamed over
// the target, which is therefore owner-only afterwards too. The folder is
// made as make_private_folder does. Throws std::system_error with the path.
void write_private_file(const std::string& path, const std::string& content);

}  // namespace tarvex
