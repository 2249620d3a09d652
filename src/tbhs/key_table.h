#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tarvex {

// The key table: backend-host origin ("http://127.0.0.1:19790") -> the
// origin's shared key, which signs the sign-in state and the web host's
// signed routes. Its entries come from the settings file `tbhs.json` in the
// data folder (a JSON record origin -> key, readable by its owner only) and
// from the environment entry WEBHOST_CONFIG ("key@origin"), which is read
// anew at every look-up and, when well formed, replaces its origin's entry.
// No key is ever built into the program.
//
// Threads: any thread may call any member; one lock guards the entries, and
// applying WEBHOST_CONFIG and the look-up that follows are one step under it,
// so a concurrent change is seen whole or not at all.
class KeyTable {
  public:
    // The web host's own origin and key, from WEBHOST_CONFIG.
    struct WebhostEntry {
        std::string origin;
        std::string key;
    };

    // Replaces the entries with those of the file at `path`. A missing file
    // leaves the table empty; a file that others may read or write, or that
    // is not a record of origins to keys of letters and digits, is refused
    // whole (the table is emptied) with an error record in the log and on
    // standard error. True when the file was taken.
    bool load(const std::string& path);
    // Loads `tbhs.json` from the data folder of the current HOME.
    bool load_default();

    // The key of `origin` after applying WEBHOST_CONFIG; nullopt when there
    // is none (or it is empty).
    std::optional<std::string> key_for(const std::string& origin);
    // WEBHOST_CONFIG applied and split; nullopt when it is absent or does not
    // hold exactly one "@". The key may be empty.
    std::optional<WebhostEntry> webhost_entry();

    // Sets (or, with nullopt, removes) WEBHOST_CONFIG under the table's lock,
    // so that no look-up reads the environment while it changes. For the
    // program's own changes and for tests; the environment is otherwise
    // process-wide and unguarded.
    void set_webhost_config(const std::optional<std::string>& value);

    std::size_t size() const;

    // The process-wide table, loaded from the default file on first use.
    static KeyTable& global();

  private:
    std::optional<WebhostEntry> apply_webhost_config_locked();

    mutable std::mutex mutex_;  // guards keys_ and every read or write of WEBHOST_CONFIG made here
    std::map<std::string, std::string> keys_;
};

// The design's name for the process-wide table.
inline KeyTable& tbhs() {
    return KeyTable::global();
}

}  // namespace tarvex
