/*
 * Turns a webhook delivery into plain text on standard output, with the two handlers differing
 * only in their label and in the header that names the event.
 */
#include "githook/githook.h"

#include <iostream>
#include <string_view>

namespace tarvex {
namespace {

void print_event(std::string_view line, std::string_view event_header, const HeaderList& headers,
                 const nlohmann::ordered_json& payload) {
    std::string event;
    for (const auto& [name, value] : headers) {
        // The first matching header wins; without one the event name stays empty and the delivery
        // is still printed.
        if (iequals(name, event_header)) {
            event = value;
            break;
        }
    }
    std::string out = std::string(line) + event + "\n";
    for (const auto& [name, value] : headers)
        out += name + ": " + value + "\n";
    // Compact, on one line. Invalid UTF-8 is replaced, where the default handler would throw.
    out += payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    std::cout << out << std::flush;
}

}  // namespace

void handle_github_event(const HeaderList& headers, const nlohmann::ordered_json& payload) {
    print_event("GitHub event: ", "X-Github-Event", headers, payload);
}

void handle_bitbucket_event(const HeaderList& headers, const nlohmann::ordered_json& payload) {
    print_event("Bitbucket event: ", "X-Event-Key", headers, payload);
}

}  // namespace tarvex
