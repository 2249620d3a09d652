#include "apis/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "apis/private_file.h"
#include "consts/consts.h"
#include "tools/json_text.h"

namespace tarvex {
namespace {

using Json = nlohmann::ordered_json;

// Afterwards both fields exist with the right type, so merge_credentials can index and loop
// without checks. A value of the wrong type is replaced by an empty one, not reported.
void normalise(Json& c) {
    if (!c.is_object())
        c = Json::object();
    if (!c.contains("credentialListing") || !c["credentialListing"].is_array() ||
        c["credentialListing"].empty())
        c["credentialListing"] = Json::array();
    if (!c.contains("credentialMapping") || !c["credentialMapping"].is_object() ||
        c["credentialMapping"].empty())
        c["credentialMapping"] = Json::object();
}

std::string alias_key(const Json& credential) {
    // The \x01 prefix keeps keys made from other JSON types apart from string aliases: the number
    // 5 and the string "5" do not merge.
    if (!credential.is_object())
        return "\x01" + credential.dump();
    auto it = credential.find("alias");
    // An absent alias gets the same key as an explicit null, so a merge keeps only the last of
    // such credentials.
    if (it == credential.end())
        return "\x01null";
    return it->is_string() ? it->get<std::string>() : "\x01" + it->dump();
}

// The aliases that team `team_id`'s mapping names.
std::set<std::string> mapped_aliases(const Json& record, const std::string& team_id) {
    std::set<std::string> aliases;
    if (!record.is_object() || !record.contains("credentialMapping"))
        return aliases;
    const Json& mapping = record["credentialMapping"];
    // The record is const, where operator[] must not be given an absent key; hence a contains test
    // before each access.
    if (!mapping.is_object() || !mapping.contains(team_id) || !mapping[team_id].is_object())
        return aliases;
    for (const auto& [server, alias] : mapping[team_id].items()) {
        if (alias.is_string())
            aliases.insert(alias.get<std::string>());
    }
    return aliases;
}

// A credential that carries a team id is that team's, whatever any mapping
// names; one without (written by the desktop, or before ids were kept) is the
// team's whose stored mapping names its alias.
bool belongs_to(const Json& credential, const std::string& team_id, const std::set<std::string>& aliases) {
    if (!credential.is_object() || team_id.empty())
        return false;
    auto owner = credential.find("team_id");
    if (owner != credential.end() && !owner->is_null())
        return *owner == Json(team_id);
    auto alias = credential.find("alias");
    return alias != credential.end() && alias->is_string() && aliases.count(alias->get<std::string>());
}

// The aliases of `record`'s credentials that are not team `team_id`'s.
std::set<std::string> aliases_of_others(const Json& record, const std::string& team_id) {
    const std::set<std::string> aliases = mapped_aliases(record, team_id);
    std::set<std::string> others;
    auto listing = record.is_object() ? record.find("credentialListing") : record.end();
    if (record.is_object() && listing != record.end() && listing->is_array()) {
        for (const Json& credential : *listing) {
            if (!belongs_to(credential, team_id, aliases) && credential.is_object() &&
                credential.value("alias", Json()).is_string())
                others.insert(credential["alias"].get<std::string>());
        }
    }
    return others;
}

}  // namespace

Json team_credentials(const Json& record, const std::string& team_id) {
    // Both fields are present in every result, even for an empty team id or a record that is not
    // an object.
    Json view = {{"credentialListing", Json::array()}, {"credentialMapping", Json::object()}};
    if (team_id.empty() || !record.is_object())
        return view;
    const std::set<std::string> aliases = mapped_aliases(record, team_id);
    auto listing = record.find("credentialListing");
    if (listing != record.end() && listing->is_array()) {
        for (const Json& credential : *listing) {
            if (belongs_to(credential, team_id, aliases))
                view["credentialListing"].push_back(credential);
        }
    }
    auto mapping = record.find("credentialMapping");
    if (mapping != record.end() && mapping->is_object() && mapping->contains(team_id))
        view["credentialMapping"][team_id] = (*mapping)[team_id];
    return view;
}

void replace_team_listing(Json& record, const std::string& team_id, const Json& listing) {
    if (!listing.is_null() && !listing.is_array())
        throw std::invalid_argument("Invalid credentials: the listing is not a list");
    const std::set<std::string> aliases = mapped_aliases(record, team_id);
    Json kept = Json::array();
    const std::set<std::string> others = aliases_of_others(record, team_id);
    auto current = record.find("credentialListing");
    if (current != record.end() && current->is_array()) {
        for (const Json& credential : *current) {
            if (!belongs_to(credential, team_id, aliases))
                kept.push_back(credential);
        }
    }
    if (listing.is_array()) {
        for (Json credential : listing) {
            if (!credential.is_object())
                throw std::invalid_argument("Invalid credentials: a credential is not a record");
            const Json alias = credential.value("alias", Json());
            if (alias.is_string() && others.count(alias.get<std::string>()))
                throw std::invalid_argument("The credential name " + alias.get<std::string>() +
                                            " is used by another team");
            credential["team_id"] = team_id;
            kept.push_back(std::move(credential));
        }
    }
    record["credentialListing"] = std::move(kept);
}

void check_team_mapping(const Json& record, const std::string& team_id, const Json& entry) {
    if (!entry.is_object())
        return;
    const std::set<std::string> others = aliases_of_others(record, team_id);
    for (const auto& [server, alias] : entry.items()) {
        if (alias.is_string() && others.count(alias.get<std::string>()))
            throw std::invalid_argument("The credential name " + alias.get<std::string>() +
                                        " is used by another team");
    }
}

Json team_credentials_in_force(const Json& local, const Json& client, const std::string& team_id) {
    Json view = team_credentials(local, team_id);
    Json own = {{"credentialListing", Json::array()}, {"credentialMapping", Json::object()}};
    if (client.is_object() && !team_id.empty()) {
        const std::set<std::string> others = aliases_of_others(local, team_id);
        auto listing = client.find("credentialListing");
        if (listing != client.end() && listing->is_array()) {
            for (Json credential : *listing) {
                if (!credential.is_object())
                    continue;
                const Json alias = credential.value("alias", Json());
                if (alias.is_string() && others.count(alias.get<std::string>()))
                    continue;
                credential["team_id"] = team_id;
                own["credentialListing"].push_back(std::move(credential));
            }
        }
        auto mapping = client.find("credentialMapping");
        if (mapping != client.end() && mapping->is_object() && mapping->contains(team_id))
            own["credentialMapping"][team_id] = (*mapping)[team_id];
    }
    return merge_credentials(view, own);
}

Json& merge_credentials(Json& c1, const Json& c2_in) {
    // Copied because normalise changes its argument; c1 is changed in place and returned.
    Json c2 = c2_in;
    normalise(c1);
    normalise(c2);

    std::vector<std::string> order;
    std::map<std::string, Json> by_alias;
    // The first sighting of an alias fixes its position and the last one its content: a:1, b:1
    // merged with b:2, d:2 gives a:1, b:2, d:2.
    for (const Json* list : {&c1["credentialListing"], &c2["credentialListing"]}) {
        for (const Json& credential : *list) {
            const std::string key = alias_key(credential);
            if (!by_alias.count(key))
                order.push_back(key);
            by_alias[key] = credential;
        }
    }
    Json listing = Json::array();
    for (const std::string& key : order)
        listing.push_back(by_alias[key]);
    c1["credentialListing"] = std::move(listing);

    Json& mapping = c1["credentialMapping"];
    for (const auto& [team, servers] : c2["credentialMapping"].items()) {
        auto it = mapping.find(team);
        // Two objects merge server by server with c2 winning: {s1: a} and {s1: b, s2: c} give {s1:
        // b, s2: c}. In any other case c2's value replaces the team's whole entry.
        if (it != mapping.end() && it->is_object() && servers.is_object()) {
            for (const auto& [server, alias] : servers.items())
                (*it)[server] = alias;
        } else {
            mapping[team] = servers;
        }
    }
    return c1;
}

std::string credentials_path() {
    return data_dir() + "/credentials.json";
}

std::mutex& credentials_file_mutex() {
    // One mutex for the process; it does not hold off other processes that use the file.
    static std::mutex mutex;
    return mutex;
}

namespace {

enum class Content { kCreated, kText, kUnreadable };

// Creates the file holding "{}" when it does not exist; otherwise reads it.
Content read_or_create(const std::string& path, std::string& text) {
    // The folder has to exist first, as O_CREAT makes only the file.
    make_private_folder(data_dir());
    // O_EXCL: only a file that does not exist yet is created, with owner-only
    // permissions from the start.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        // After a failed or short write the code falls through and reads the file as it stands.
        const bool written = ::write(fd, "{}", 2) == 2;
        ::close(fd);
        if (written)
            return Content::kCreated;
    }
    // A failed open above may mean that the file exists or that it cannot be created; this second
    // open tells the two apart.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Content::kUnreadable;
    std::ostringstream read;
    read << in.rdbuf();
    text = read.str();
    return in.bad() ? Content::kUnreadable : Content::kText;
}

}  // namespace

Json load_local_credentials() {
    // The mutex is not recursive, so a thread that already holds it must call
    // read_local_credentials_locked instead.
    std::lock_guard lock(credentials_file_mutex());
    std::string text;
    // Lenient: a new, unreadable or malformed file all give an empty record, so the result must
    // not be written back as if it were the file's content.
    if (read_or_create(credentials_path(), text) != Content::kText)
        return Json::object();
    Json parsed = parse_json_or_discarded(text);
    if (parsed.is_discarded() || !parsed.is_object())
        return Json::object();
    return parsed;
}

Json read_local_credentials_locked() {
    const std::string path = credentials_path();
    std::string text;
    const Content content = read_or_create(path, text);
    if (content == Content::kCreated)
        return Json::object();
    // Strict, unlike load_local_credentials: an empty record returned here would wipe the stored
    // credentials once the caller wrote it back.
    if (content == Content::kUnreadable)
        throw std::runtime_error("Cannot read " + path);
    Json parsed = parse_json_or_discarded(text);
    if (parsed.is_discarded() || !parsed.is_object())
        throw std::runtime_error("The credentials file is not a JSON record: " + path);
    return parsed;
}

void write_local_credentials_locked(const Json& record) {
    // The text is complete before the file is touched, so if dump() throws on invalid UTF-8 the
    // file keeps its content.
    write_private_file(credentials_path(), record.dump());
}

}  // namespace tarvex
