#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tarvex {

// What a window's page may call through the bridge: an object's operation
// table, reached by name with one JSON params record, and its generic entry.
// The window host calls these on its bridge threads, several at once, so an
// implementation must be safe to call from any thread.
class BridgeTarget {
  public:
    virtual ~BridgeTarget() = default;

    // The names that the page may call directly. Read once, when a window
    // that exposes the target is created.
    virtual std::vector<std::string> operation_names() const = 0;

    // Runs one operation of the table. `params` is null when the page passed
    // none. A failure escapes as an exception; its text reaches the page as a
    // failed call.
    virtual nlohmann::ordered_json call_operation(const std::string& name,
                                                  const nlohmann::ordered_json& params) = 0;

    // The page's generic entry: answers a record with `errinfo` for an
    // unknown name or a failed operation instead of throwing.
    virtual nlohmann::ordered_json call_api(const std::string& function_name,
                                            const nlohmann::ordered_json& args) = 0;
};

}  // namespace tarvex
