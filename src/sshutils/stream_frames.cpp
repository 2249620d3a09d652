/*
 * Builds each workspace event as a JSON record that keeps insertion order, then Base64-encodes the
 * whole text, so the order of the assignments is the order of the keys on the wire.
 */
#include "sshutils/stream_frames.h"

#include <nlohmann/json.hpp>

#include "tools/json_text.h"

namespace tarvex {
namespace {

std::string event_frame(const char* key, const std::string& value, const char* action) {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record[key] = value;
    record["action"] = action;
    return base64_encode(to_spaced_json(record));
}

}  // namespace

std::string workspace_data_frame(std::string_view bytes, const std::string& serverKey) {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    // Encoded on its own first, because a read can end in the middle of a UTF-8 character and a
    // JSON string must hold whole ones.
    record["data"] = base64_encode(bytes);
    record["action"] = "data";
    // Several servers share the one stream; the page sorts their output by this.
    record["serverKey"] = serverKey;
    return base64_encode(to_spaced_json(record));
}

std::string tab_title_frame(const std::string& serverKey) {
    return event_frame("serverKey", serverKey, "updateWorkspaceTabTitle");
}

std::string close_tab_frame(const std::string& uniqueKey) {
    return event_frame("uniqueKey", uniqueKey, "closeThisTab");
}

}  // namespace tarvex
