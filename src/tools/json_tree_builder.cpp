/*
 * Assembles a JSON tree from parser events with a stack of open containers. Opening pushes an
 * entry, values go through add into the top one, and closing pops it and passes the finished
 * container to add again, until an empty stack makes the value the root.
 */
#include "tools/json_tree_builder.h"

namespace tarvex {
namespace {

// Below this many members a linear search for a repeated key is cheaper than
// keeping an index.
constexpr std::size_t kIndexFrom = 16;

}  // namespace

bool JsonTreeBuilder::open(bool object) {
    // 512 nested containers pass; the 513th ends the parse.
    if (open_.size() >= kMaxDepth)
        return false;
    open_.emplace_back().object = object;
    return true;
}

bool JsonTreeBuilder::key(Json::string_t& name) {
    open_.back().key = std::move(name);
    return true;
}

bool JsonTreeBuilder::end_object() {
    Open& done = open_.back();
    Json value = Json::object();
    auto& members = value.get_ref<Json::object_t&>();
    members.reserve(done.members.size());
    for (auto& [name, member] : done.members)
        members.emplace_back(std::move(name), std::move(member));
    // The pop must come before add, so that add finds the parent on top; done is invalid
    // afterwards.
    open_.pop_back();
    return add(std::move(value));
}

bool JsonTreeBuilder::end_array() {
    Json value = Json::array();
    value.get_ref<Json::array_t&>() = std::move(open_.back().items);
    open_.pop_back();
    return add(std::move(value));
}

bool JsonTreeBuilder::add(Json value) {
    if (open_.empty()) {
        root_ = std::move(value);
        return true;
    }
    Open& into = open_.back();
    if (into.object)
        add_member(into, std::move(into.key), std::move(value));
    else
        into.items.push_back(std::move(value));
    return true;
}

void JsonTreeBuilder::add_member(Open& into, std::string name, Json value) {
    auto& members = into.members;
    if (members.size() < kIndexFrom) {
        for (auto& member : members) {
            // {"a":1,"b":2,"a":3} thus ends as a 3, then b 2.
            if (member.first == name) {
                member.second = std::move(value);
                return;
            }
        }
        members.emplace_back(std::move(name), std::move(value));
        // Later calls search the index alone, so the first 16 keys are entered together here.
        if (members.size() == kIndexFrom) {
            for (std::size_t i = 0; i < members.size(); ++i)
                into.positions.emplace(members[i].first, i);
        }
        return;
    }
    // The index gets a copy of the name, because a new member still needs it below.
    const auto [found, added] = into.positions.emplace(name, members.size());
    if (!added) {
        members[found->second].second = std::move(value);
        return;
    }
    members.emplace_back(std::move(name), std::move(value));
}

}  // namespace tarvex
