#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "tools/exclusion_patterns.h"

namespace tarvex {

// The local file system side of project folders: tree walks, reading and
// saving text files, finding a file from a relative path. Plain functions on
// the caller's thread; they share no state.

// The nodes of `path` as JSON text (a folder's children, folders first, each
// group in byte order of names; a file's own node; nothing for a missing
// path), written as to_reply_text writes JSON. Links are followed, but a link
// that leads back to a folder on the current path is listed without
// children, so a cycle ends. Throws std::system_error when a folder cannot be
// read.
std::string files_json(const std::string& path, const ExclusionPatterns& patterns);

// The same nodes as JSON values.
nlohmann::ordered_json get_files(const std::string& path, const ExclusionPatterns& patterns);

// The JSON text of a root node (`root` true) of a project folder; a missing
// folder has no children.
std::string root_node_json(const std::string& path, const ExclusionPatterns& patterns);

// The file's text with line ends made "\n". Throws std::runtime_error for a
// missing file, a read failure or bytes that are not UTF-8.
std::string read_text_file(const std::string& path);

// Replaces the content of `path` without ever leaving a half-written file:
// the text goes to a temporary file beside the target (0600 while written),
// is flushed to disk, gets the target's permission bits (a new file the
// default ones) and is renamed over the target. A link is resolved first, so
// it stays a link to the new content. Throws std::system_error with the
// path; the temporary file is removed on failure.
void save_text_file(const std::string& path, const std::string& content);

// `path` made absolute and normalized (links kept) when it names an existing
// regular file, "" otherwise.
std::string existing_file(const std::string& path);

}  // namespace tarvex
