#pragma once

#include <set>
#include <string>

#include "winhost/bridge_target.h"

namespace tarvex {

// The answer to one call of the page: the result as JSON text, or the text
// of the failure that the page's promise is rejected with.
struct BridgeAnswer {
    bool ok = false;
    std::string text;
};

// Runs one bridge message of the page, `{"name": ..., "args": [...]}`, against
// `target`: "callApi" goes to the generic entry with args [functionName,
// params]; any other name must be one of `names` and gets args[0] (or null).
// Never throws; runs on the calling thread (a bridge call thread).
BridgeAnswer answer_bridge_message(BridgeTarget& target, const std::set<std::string>& names,
                                   const std::string& message);

// The script put into the page before its own scripts run: it defines
// `window.tarvex.api`, one function per name plus `callApi`, each returning
// a promise of the operation's result.
std::string make_bridge_script(const std::set<std::string>& names);

// The name of the script message channel that the bridge script posts to.
inline constexpr const char* BRIDGE_CHANNEL = "tarvex";

}  // namespace tarvex
