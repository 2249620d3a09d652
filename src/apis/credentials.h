#pragma once

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>

namespace tarvex {

// The credentials record: `credentialListing` (credential records keyed by
// `alias`) and `credentialMapping` (team id -> server key -> alias or null).

// Merges c2 into c1 in place and returns c1: c2's credentials replace those of
// c1 with the same alias where they stand, new aliases are appended; c2's
// team mappings update c1's server by server. Both are normalised first.
nlohmann::ordered_json& merge_credentials(nlohmann::ordered_json& c1, const nlohmann::ordered_json& c2);

// A web host keeps the credentials of every team it serves in one file; its
// browser clients see and change only their own team's part of it. A
// credential belongs to the team whose id it carries (`team_id`, set when a
// team adds it), whatever any mapping names; one without an id (written by
// the desktop) belongs to the teams whose stored mapping names its alias.

// The part of `record` that team `team_id` may see: that team's mapping and
// the credentials that belong to it. An empty team sees nothing.
nlohmann::ordered_json team_credentials(const nlohmann::ordered_json& record, const std::string& team_id);

// Replaces the credentials of team `team_id` in `record` by `listing` (null
// clears them), each marked with the team; every other credential stays where
// it is. Throws std::invalid_argument when `listing` is not a list or uses
// the alias of another team's credential, leaving `record` unchanged.
void replace_team_listing(nlohmann::ordered_json& record, const std::string& team_id,
                          const nlohmann::ordered_json& listing);

// Throws std::invalid_argument when the mapping entry `entry` (server key ->
// alias) of team `team_id` names a credential of `record` that belongs to
// another team: no team maps its servers to another team's login.
void check_team_mapping(const nlohmann::ordered_json& record, const std::string& team_id,
                        const nlohmann::ordered_json& entry);

// The credentials in force for a client of team `team_id` on a web host: the
// team's part of the local record `local`, with the client's own record
// `client` merged into it. Of the client's record only the team's mapping
// counts, and its credentials are taken as the team's, except those whose
// alias another team's credential has, which are left out.
nlohmann::ordered_json team_credentials_in_force(const nlohmann::ordered_json& local,
                                                 const nlohmann::ordered_json& client,
                                                 const std::string& team_id);

// `~/.tarvex/credentials.json`.
std::string credentials_path();

// Reading, changing and writing the local credentials file is one step under
// this process-wide lock.
std::mutex& credentials_file_mutex();

// The local credentials record. Creates the data folder and the file holding
// "{}" (owner read/write only) when it does not exist; an unreadable or
// invalid file gives an empty record and is left as it is. Takes the lock.
nlohmann::ordered_json load_local_credentials();

// The local record for reading it out or changing it: a missing file is
// created holding "{}" as above; a file that cannot be read or is not a JSON
// record throws std::runtime_error. The caller holds the lock.
nlohmann::ordered_json read_local_credentials_locked();

// Replaces the local file with `record` on one line (owner-only, through a
// temporary file and a rename). The caller holds the lock.
void write_local_credentials_locked(const nlohmann::ordered_json& record);

}  // namespace tarvex
