#pragma once

#include <string>

#include "server/http_message.h"
#include "server/server_options.h"

namespace tarvex {

// The folder that holds the program's installed files: options.resource_dir,
// or the folder of the running executable.
std::string resource_folder(const ServerOptions& options);

// The root of the front-end's files below the resource folder, looked up
// anew on every call: gui, ../Resources/gui, ../gui, public, or the resource
// folder itself.
std::string static_root(const std::string& resource_dir);

// Serves one file below the root: content type by extension, length and
// modification time, 304 for an unchanged file, 206 for a byte range. A path
// that would leave the root (through ".." or a symbolic link) answers 403, a
// folder or a missing file 404 "Not found", an unreadable file 403. Any
// thread.
HttpReply serve_static(const HttpRequest& request, const std::string& filename, const ServerOptions& options);

}  // namespace tarvex
