#include "apis/served_teams.h"

#include <filesystem>
#include <system_error>

#include "consts/consts.h"

namespace tarvex {

std::string team_data_file(const std::string& team_id) {
    if (team_id.empty() || team_id == "." || team_id == ".." || team_id.size() > 200 ||
        team_id.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
        return {};
    return data_dir() + "/teams/" + team_id + ".json";
}

bool serves_team(const std::string& team_id) {
    const std::string path = team_data_file(team_id);
    std::error_code ec;
    return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

}  // namespace tarvex
