#include "sshutils/docker_tree.h"

#include "sshutils/shell_text.h"
#include "tools/tools.h"

#include <cctype>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

namespace tarvex::docker_tree {
namespace {

// One row of a menu table; an empty label is a divider.
struct Entry {
    const char* label;
    const char* key;
    // Complete command line apart from {theName}, which must keep this exact spelling in every
    // table.
    std::string command;
    const char* icon;
    // The tables below fill these flags by position, so a new field belongs at the end; inserted
    // earlier, it would shift the values of existing rows.
    bool refresh = false;
    bool terminal = false;
    bool hideSide = false;
    const char* confirm = nullptr;
};

// The key is drawn anew for each divider because one menu can hold several and they have no
// command name to tell them apart.
Json divider() {
    return Json{{"type", "divider"}, {"key", getRandomString(8)}};
}

// Turns rows into JSON in table order. Flags and the confirmation text are written only when set,
// so a plain row such as "start" yields label, key, command, icon and refresh, with no false or
// null members.
Json menu(std::initializer_list<Entry> entries) {
    Json out = Json::array();
    for (const Entry& e : entries) {
        // Tested first, so the other fields of a divider row are never read.
        if (*e.label == '\0') {
            out.push_back(divider());
            continue;
        }
        Json item{{"label", e.label}, {"key", e.key}, {"command", e.command}, {"icon", e.icon}};
        if (e.refresh)
            item["refresh"] = true;
        if (e.terminal)
            item["terminal"] = true;
        if (e.hideSide)
            item["hideSide"] = true;
        if (e.confirm)
            item["confirm"] = e.confirm;
        out.push_back(std::move(item));
    }
    return out;
}

const Entry kDivider{"", "", "", ""};

// The prefix is joined without a separator, so a non-empty one must bring its own trailing blank:
// "sudo " gives "sudo docker container stop {theName}". Rows that change a container's state set
// refresh; those that only show something set hideSide instead, and the endless "logs -f" also
// sets terminal.
Json containers_menu(const std::string& P) {
    const std::string c = P + "docker container ";
    return menu({
        {"restart", "tree_menu_command_container_restart", c + "restart {theName}", "ReloadOutlined", true},
        kDivider,
        {"start", "tree_menu_command_container_start", c + "start {theName}", "CaretRightOutlined", true},
        {"pause", "tree_menu_command_container_pause", c + "pause {theName}", "PauseOutlined", true},
        {"stop", "tree_menu_command_container_stop", c + "stop {theName}", "BorderOutlined", true},
        kDivider,
        {"logs -f", "tree_menu_command_container_logs", c + "logs -f {theName}", "UnorderedListOutlined",
         false, true, true},
        {"inspect", "tree_menu_command_container_inspect", c + "inspect {theName}", "EyeOutlined", false,
         false, true},
        {"stats --no-stream", "tree_menu_command_container_stats", c + "stats --no-stream {theName}",
         "LineChartOutlined", false, false, true},
        kDivider,
        {"rm", "tree_menu_command_container_rm", c + "rm {theName}", "DeleteOutlined", true, false, false,
         "Are you sure you want to delete this container"},
    });
}

Json images_menu(const std::string& P) {
    const std::string c = P + "docker image ";
    return menu({
        {"inspect", "tree_menu_command_image_inspect", c + "inspect {theName}", "EyeOutlined", false, false,
         true},
        {"history", "tree_menu_command_image_history", c + "history {theName}", "HistoryOutlined", false,
         false, true},
        kDivider,
        {"rm", "tree_menu_command_image_rm", c + "rm {theName}", "DeleteOutlined", true, false, false,
         "Are you sure you want to delete this image"},
    });
}

// Here the prefix must not end in a blank, as one is added before -f. The placeholder stands for
// the compose file, not the project name. With "docker compose", the "down && up -d" row becomes
// "docker compose -f {theName} down && docker compose -f {theName} up -d"; the prefix is repeated
// because the shell treats the two halves as separate commands.
Json composes_menu(const std::string& C) {
    const std::string f = C + " -f {theName}";
    return menu({
        {"restart", "tree_menu_command_compose_restart", f + " restart", "ReloadOutlined", true},
        kDivider,
        {"start", "tree_menu_command_compose_start", f + " start", "CaretRightOutlined", true},
        {"pause", "tree_menu_command_compose_pause", f + " pause", "PauseOutlined", true},
        {"stop", "tree_menu_command_compose_stop", f + " stop", "BorderOutlined", true},
        kDivider,
        {"logs -f", "tree_menu_command_compose_logs", f + " logs -f", "UnorderedListOutlined", false, true,
         true},
        kDivider,
        {"up -d", "tree_menu_command_compose_up-d", f + " up -d", "VerticalAlignTopOutlined", true},
        {"down && up -d", "tree_menu_command_compose_down_up-d", f + " down && " + f + " up -d",
         "ColumnHeightOutlined", true},
        {"down", "tree_menu_command_compose_down", f + " down", "DeleteOutlined", true, false, false,
         "Are you sure you want to delete this"},
    });
}

// A field of Docker's object as text: texts as they are, other values as
// JSON, absent ones empty.
std::string field(const Json& raw, const char* key) {
    if (!raw.is_object())
        return {};
    auto it = raw.find(key);
    if (it == raw.end() || it->is_null())
        return {};
    // Dumping a string would leave JSON quotes around it, so strings are taken out directly; a
    // number 3 becomes the text 3.
    return it->is_string() ? it->get<std::string>() : it->dump();
}

bool is_plain_word_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("_./:@%+=,-").find(c) != std::string_view::npos;
}

// The shell word at `at` in `text`: its length there and the text the shell
// makes of it, or nullopt when none begins there.
std::optional<std::pair<std::size_t, std::string>> shell_word_at(std::string_view text, std::size_t at) {
    std::size_t i = at;
    std::string value;
    while (i < text.size()) {
        const char c = text[i];
        if (is_plain_word_char(c)) {
            value += c;
            ++i;
        } else if (c == '\'') {
            const std::size_t end = text.find('\'', i + 1);
            if (end == std::string_view::npos)
                return std::nullopt;
            value.append(text.substr(i + 1, end - i - 1));
            i = end + 1;
        } else if (c == '\\' && i + 1 < text.size() && text[i + 1] == '\'') {
            value += '\'';
            i += 2;
        } else {
            break;
        }
    }
    if (i == at)
        return std::nullopt;
    return std::make_pair(i - at, std::move(value));
}

// True when `command` is `pattern` with every "{theName}" filled by one and
// the same acceptable word.
bool fills(const std::string& pattern, const std::string& command) {
    static const std::string kSlot = "{theName}";
    const std::size_t slot = pattern.find(kSlot);
    if (slot == std::string::npos)
        return pattern == command;
    if (command.compare(0, slot, pattern, 0, slot) != 0)
        return false;
    const auto word = shell_word_at(command, slot);
    if (!word || word->second.empty() || word->second.front() == '-')
        return false;
    const std::string filled = command.substr(slot, word->first);
    std::string expected;
    std::size_t from = 0;
    for (std::size_t at = pattern.find(kSlot); at != std::string::npos; at = pattern.find(kSlot, from)) {
        expected += pattern.substr(from, at - from) + filled;
        from = at + kSlot.size();
    }
    expected += pattern.substr(from);
    return expected == command;
}

bool any_fills(const Json& menu, const std::string& command) {
    for (const Json& entry : menu)
        if (entry.contains("command") && entry["command"].is_string() &&
            fills(entry["command"].get<std::string>(), command))
            return true;
    return false;
}

}  // namespace

bool is_menu_command(const std::string& command, const std::string& P, const std::string& C) {
    if (any_fills(version_node("", "", P)["menus"], command) || any_fills(containers_menu(P), command) ||
        any_fills(images_menu(P), command))
        return true;
    return C.size() > P.size() && any_fills(composes_menu(C), command);
}

// The compose case leaves the switch and shares the final return, so a value outside the enum
// would get the compose suffix as well.
const char* group_suffix(Group group) {
    switch (group) {
        case Group::kContainers:
            return "_docker_containers";
        case Group::kImages:
            return "_docker_images";
        case Group::kComposes:
            break;
    }
    return "_docker_composes";
}

// A leaf whose commands concern the whole Docker host, so none of them contains {theName}. The
// prefix follows the same trailing blank rule as in the container menu.
Json version_node(const std::string& serverKey, const std::string& version, const std::string& P) {
    return Json{{"key", serverKey + "_docker_version"},
                {"title", version},
                {"isLeaf", true},
                {"menus", Json::array({
                              Json{{"label", "ps -a"},
                                   {"key", "tree_menu_command_ps_a"},
                                   {"command", P + "docker ps -a"},
                                   {"icon", "ToolOutlined"}},
                              Json{{"label", "images"},
                                   {"key", "tree_menu_command_images"},
                                   {"command", P + "docker images"},
                                   {"icon", "FileImageOutlined"}},
                              Json{{"label", "stats"},
                                   {"key", "tree_menu_command_stats"},
                                   {"command", P + "docker stats --no-stream"},
                                   {"icon", "LineChartOutlined"}},
                          })}};
}

// Takes the children as they are, be they items, a single error node or an empty array. Containers
// and images use P, composes only C; the argument that doesn't apply is ignored.
Json group_node(Group group, const std::string& serverKey, Json children, const std::string& P,
                const std::string& C) {
    const char* title = group == Group::kContainers ? "Containers"
                        : group == Group::kImages   ? "Images"
                                                    : "Composes";
    Json menus = group == Group::kContainers ? containers_menu(P)
                 : group == Group::kImages   ? images_menu(P)
                                             : composes_menu(C);
    return Json{{"key", serverKey + group_suffix(group)},
                {"title", title},
                {"isLeaf", false},
                {"children", std::move(children)},
                {"subMenus", std::move(menus)}};
}

// Absent fields become empty text instead of failing, so an incomplete record still gives a node.
// For serverKey "s1", a container with ID "ab12", Names "web" and State "running" gets the key
// "s1_docker_container_ab12" and the title "web (running)".
Json item_node(Group group, const std::string& serverKey, const Json& raw) {
    std::string key, name, title;
    switch (group) {
        case Group::kContainers:
            key = serverKey + "_docker_container_" + field(raw, "ID");
            name = field(raw, "Names");
            title = name + " (" + field(raw, "State") + ")";
            break;
        case Group::kImages:
            key = serverKey + "_docker_image_" + field(raw, "ID");
            name = field(raw, "Repository");
            title = name + ":" + field(raw, "Tag") + " (" + field(raw, "Size") + ")";
            break;
        case Group::kComposes:
            key = serverKey + "_docker_compose_" + field(raw, "Name");
            // The compose commands pass theName to -f, so it has to be the file path; the project
            // name serves the key and the title.
            name = field(raw, "ConfigFiles");
            title = field(raw, "Name") + " - " + field(raw, "Status");
            break;
    }
    // The page pastes the name into command lines as it is: a compose file's
    // path with a blank or a quote must stay one word there.
    return Json{{"key", key},
                {"theName", shell_word(name)},
                {"title", title},
                {"isLeaf", true},
                {"parent", serverKey + group_suffix(group)},
                {"raw", raw}};
}

// Has neither theName nor parent, since no command can act on it. The key is fixed per server and
// group, for example "s1_docker_image_error", so a repeated failure yields the same key.
Json error_node(Group group, const std::string& serverKey, const std::string& text) {
    const char* suffix = group == Group::kContainers ? "_docker_container_error"
                         : group == Group::kImages   ? "_docker_image_error"
                                                     : "_docker_compose_error";
    return Json{{"key", serverKey + suffix}, {"title", text}, {"isLeaf", true}};
}

}  // namespace tarvex::docker_tree
