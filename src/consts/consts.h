#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex {

// The program's version text, used in HOME_ENTRY, the user agents and --help.
inline constexpr const char* VERSION = TARVEX_VERSION_TEXT;

// Path prefix of every cloud service endpoint.
inline constexpr const char* API_ROOT = "/txapi";

// The default port of the local HTTP and WebSocket server.
inline constexpr int DEFAULT_PORT = 19790;

// Process-wide configuration. Written by initVariants() during start-up,
// before any other thread starts, and only read afterwards.
extern bool IS_DEBUG;
extern std::string HOME_ENTRY;
extern std::string TARVEX_HOST;
// True in the headless web host (set by its start-up). Its clients are the
// browsers of several teams, so no user agent earns a client the desktop's
// powers there: local files of the web host and its own credentials file.
extern bool IS_WEB_HOST;

// Whether a user agent is the desktop window's ("TarvexDesktop"); never in a
// web host.
bool is_desktop_user_agent(std::string_view user_agent);

// Five lines of blank-separated wildcard patterns, the default exclusion list
// for local project trees.
extern const std::vector<std::string> DEFAULT_EXCLUDE;

// Sets up the log file and the configuration values above. `now` fixes the
// start-up time that goes into HOME_ENTRY's `r` value (tests pass one).
void initVariants(bool is_debug, const std::string& version,
                  std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The HOME_ENTRY of normal mode for a given version and start time.
std::string make_home_entry(const std::string& version, std::chrono::system_clock::time_point now);

// The user's home folder, taken from HOME so that tests can isolate it.
std::string home_dir();

// The data folder `~/.tarvex`.
std::string data_dir();

}  // namespace tarvex
