#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace tarvex::docker_tree {

// The Docker tree's node records and their menus, as the page shows them.
// Pure functions; any thread.

using Json = nlohmann::ordered_json;

enum class Group { kContainers, kImages, kComposes };

// The key ending of a group node: "_docker_containers", ...
const char* group_suffix(Group group);

// The version node: `version` is the version command's whole output, `P`
// the Docker prefix its menu commands start with.
Json version_node(const std::string& serverKey, const std::string& version, const std::string& P);

// A group node with its children and menu. `P` is the Docker prefix, `C` the
// Docker prefix followed by the compose prefix.
Json group_node(Group group, const std::string& serverKey, Json children, const std::string& P,
                const std::string& C);

// One item of a group from the JSON object Docker printed for it. The name
// the menu commands act on is made a single shell word.
Json item_node(Group group, const std::string& serverKey, const Json& raw);

// The one child of a group whose listing failed.
Json error_node(Group group, const std::string& serverKey, const std::string& text);

// True when `command` is one of the command lines the menus above build
// with prefixes `P` and `C` (C without a compose prefix builds no compose
// line): a menu's command with each "{theName}" filled by the same single
// shell word (plain characters, single-quoted text, \'), whose text neither
// is empty nor begins with "-", so it cannot add an option or a command.
bool is_menu_command(const std::string& command, const std::string& P, const std::string& C);

}  // namespace tarvex::docker_tree
