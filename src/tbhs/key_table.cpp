/*
 * Keeps a map from origin to key, filled in one go from a JSON file and overlaid with an
 * environment entry at each look-up. A load builds its result aside and takes the lock only to
 * swap it in, so look-ups see the old entries while the file is read. The overlay writes into the
 * same map: its entry stays there until a later overlay or load replaces it.
 */
#include "tbhs/key_table.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "consts/consts.h"
#include "tools/log.h"

namespace tarvex {
namespace {

bool is_key_text(const std::string& key) {
    if (key.empty())
        return false;
    for (char c : key) {
        const bool letter_or_digit =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letter_or_digit)
            return false;
    }
    return true;
}

void refuse(const std::string& path, const std::string& why) {
    std::cerr << "Key table " << path << " refused: " << why << std::endl;
    TX_LOG_ERROR("Key table refused", path, why);
}

}  // namespace

bool KeyTable::load(const std::string& path) {
    std::map<std::string, std::string> loaded;
    struct stat info {};
    // Any failure of stat counts as an absent file, not only a missing one.
    if (::stat(path.c_str(), &info) != 0) {
        TX_LOG_INFO("Key table absent", path);
        std::lock_guard lock(mutex_);
        keys_.clear();
        return false;
    }
    bool taken = false;
    if (!S_ISREG(info.st_mode)) {
        refuse(path, "not a regular file");
    } else if ((info.st_mode & 077) != 0) {
        // Mode 0640 ends here, since 0640 & 077 is 040; 0600 and 0400 both give 0 and pass.
        refuse(path, "others may read or write it (it must be mode 0600)");
    } else {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        // With exceptions off, a syntax error or an empty file gives a discarded value, which the
        // next check refuses.
        const nlohmann::json record = nlohmann::json::parse(text.str(), nullptr, false);
        if (!in || record.is_discarded() || !record.is_object()) {
            refuse(path, "not a JSON record of origins to keys");
        } else {
            taken = true;
            for (const auto& [origin, key] : record.items()) {
                if (origin.empty() || !key.is_string() || !is_key_text(key.get<std::string>())) {
                    // Names the origin but keeps the key's text out of the log.
                    refuse(path, "the entry for '" + origin + "' is not a key of letters and digits");
                    taken = false;
                    break;
                }
                loaded[origin] = key.get<std::string>();
            }
        }
    }
    std::lock_guard lock(mutex_);
    // Entries collected before a bad one are dropped here too.
    keys_ = taken ? std::move(loaded) : std::map<std::string, std::string>{};
    return taken;
}

bool KeyTable::load_default() {
    return load(data_dir() + "/tbhs.json");
}

// The caller must hold mutex_, as this writes keys_ and reads the environment.
std::optional<KeyTable::WebhostEntry> KeyTable::apply_webhost_config_locked() {
    const char* value = std::getenv("WEBHOST_CONFIG");
    if (!value)
        return std::nullopt;
    const std::string config = value;
    const std::size_t at = config.find('@');
    if (at == std::string::npos || config.find('@', at + 1) != std::string::npos)
        return std::nullopt;
    WebhostEntry entry{config.substr(at + 1), config.substr(0, at)};
    keys_[entry.origin] = entry.key;
    return entry;
}

std::optional<std::string> KeyTable::key_for(const std::string& origin) {
    std::lock_guard lock(mutex_);
    apply_webhost_config_locked();
    auto it = keys_.find(origin);
    if (it == keys_.end() || it->second.empty())
        return std::nullopt;
    return it->second;
}

std::optional<KeyTable::WebhostEntry> KeyTable::webhost_entry() {
    std::lock_guard lock(mutex_);
    return apply_webhost_config_locked();
}

void KeyTable::set_webhost_config(const std::optional<std::string>& value) {
    std::lock_guard lock(mutex_);
    if (value)
        ::setenv("WEBHOST_CONFIG", value->c_str(), 1);
    else
        ::unsetenv("WEBHOST_CONFIG");
}

std::size_t KeyTable::size() const {
    std::lock_guard lock(mutex_);
    return keys_.size();
}

KeyTable& KeyTable::global() {
    static KeyTable table;
    // A static local is initialised once, and threads arriving meanwhile wait, so none sees the
    // table before its first load.
    static const bool loaded = table.load_default();
    (void)loaded;
    return table;
}

}  // namespace tarvex
