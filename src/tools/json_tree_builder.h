#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarvex {

// Builds an ordered_json tree from the events of nlohmann's SAX parser
// (ordered_json::sax_parse), each container finished before it goes into its
// parent. nlohmann's own tree builder puts a container into its parent first
// and fills it there; the parent's members are pairs with a const key, which
// std::vector copies instead of moving when it grows, so a subtree was copied
// again whenever an object above it grew: 190 KB of nested objects cost
// seconds. It also looked up every key with a linear search.
// Here a finished value is moved once, and an object with many members finds
// a repeated key through an index. The result is the tree nlohmann builds:
// members in text order, a repeated key keeping its first place and its last
// value.
//
// A text nested deeper than kMaxDepth is refused: nlohmann copies, compares
// and writes trees recursively, so a deep tree could exhaust a thread's stack.
//
// One parse per builder, on the calling thread.
class JsonTreeBuilder {
  public:
    using Json = nlohmann::ordered_json;
    static constexpr std::size_t kMaxDepth = 512;

    // The finished tree, once sax_parse returned true.
    Json take() { return std::move(root_); }

    // The SAX interface (nlohmann::json_sax); false ends the parse.
    bool null() { return add(Json(nullptr)); }
    bool boolean(bool value) { return add(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return add(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return add(Json(value)); }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return add(Json(value)); }
    bool string(Json::string_t& value) { return add(Json(std::move(value))); }
    bool binary(Json::binary_t&) { return false; }  // JSON text has none
    bool start_object(std::size_t) { return open(true); }
    bool key(Json::string_t& name);
    bool end_object();
    bool start_array(std::size_t) { return open(false); }
    bool end_array();
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  private:
    // An object or array still being read.
    struct Open {
        bool object = false;
        std::vector<Json> items;                                 // an array's
        std::vector<std::pair<std::string, Json>> members;       // an object's
        std::unordered_map<std::string, std::size_t> positions;  // key -> member, once there are many
        std::string key;                                         // the key whose value comes next
    };

    bool open(bool object);
    bool add(Json value);
    static void add_member(Open& into, std::string name, Json value);

    std::vector<Open> open_;
    Json root_;
};

}  // namespace tarvex
