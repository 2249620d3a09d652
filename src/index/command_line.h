#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarvex {

// What the command lines of the two programs carry.
struct CommandLine {
    bool debug = false;            // any non-empty --debug value
    std::string host;              // web host only
    int port = 19790;              // web host only
    std::optional<int> exit_code;  // set when the program must end now (help, or an error)
};

// The desktop program: `--debug VALUE`; -h/--help prints the usage to stdout
// (exit 0); a malformed line prints usage and the error to stderr (exit 2).
CommandLine parse_desktop_command_line(int argc, const char* const* argv);

// The web host: `--host` (default 0.0.0.0), `--port` (default 19790), `--debug VALUE`.
CommandLine parse_webhost_command_line(int argc, const char* const* argv);

}  // namespace tarvex
