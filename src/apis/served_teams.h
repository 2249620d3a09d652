#pragma once

#include <string>

namespace tarvex {

// The teams a web host serves: exactly those whose team data file
// `teams/<team id>.json` is in its data folder (the desktop writes it when a
// team applies the web host to itself). Plain functions; any thread.

// `<data folder>/teams/<team id>.json`; empty for an id that would not stay
// one name inside that folder (empty, ".", "..", a separator).
std::string team_data_file(const std::string& team_id);

// True when the team data file of `team_id` is there.
bool serves_team(const std::string& team_id);

}  // namespace tarvex
