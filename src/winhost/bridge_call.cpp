/*
 * Turns one JSON message from a page into a call on a BridgeTarget and packs the outcome as text,
 * and builds the page-side script that sends such messages. The script wraps each call as a name
 * plus an args array; answer_bridge_message checks that shape, dispatches on the name and folds
 * failures into a BridgeAnswer with ok false. On the way back the script parses a good answer as
 * JSON, or rejects its promise with the error text.
 */
#include "winhost/bridge_call.h"

#include <exception>

#include "tools/json_text.h"
#include "tools/log.h"

namespace tarvex {
namespace {

using Json = nlohmann::ordered_json;

std::string to_text(const Json& value) {
    // Operations may return bytes read from files or servers: never fail on them.
    return to_reply_text(value);
}

}  // namespace

BridgeAnswer answer_bridge_message(BridgeTarget& target, const std::set<std::string>& names,
                                   const std::string& message) {
    // With exceptions off, text that is not JSON gives a discarded value, which is_object() turns
    // down, so the refusal below covers it too.
    const Json call = Json::parse(message, nullptr, false);
    if (!call.is_object() || !call.contains("name") || !call["name"].is_string() || !call.contains("args") ||
        !call["args"].is_array()) {
        TX_LOG_ERROR("Bridge call refused", "malformed message");
        return {false, "Malformed bridge call"};
    }
    const std::string name = call["name"].get<std::string>();
    const Json& args = call["args"];
    try {
        if (name == "callApi") {
            if (args.empty() || !args[0].is_string())
                return {false, "callApi needs the name of an operation"};
            return {true,
                    to_text(target.call_api(args[0].get<std::string>(), args.size() > 1 ? args[1] : Json()))};
        }
        // Names outside the exposed set stop here and do not reach call_operation.
        if (!names.contains(name))
            return {false, "Api not found: " + name};
        return {true, to_text(target.call_operation(name, args.empty() ? Json() : args[0]))};
    } catch (const std::exception& e) {
        TX_LOG_ERROR("Bridge call failed", name, e.what());
        return {false, e.what()};
    } catch (...) {
        TX_LOG_ERROR("Bridge call failed", name, "unknown error");
        return {false, "Unknown error"};
    }
}

std::string make_bridge_script(const std::set<std::string>& names) {
    const Json list(std::vector<std::string>(names.begin(), names.end()));
    // callApi is assigned after the loop and so replaces an operation of that name, matching the
    // answering side, which tests for callApi first.
    return R"JS((function () {
  if (window.tarvex) return;
  const channel = window.webkit.messageHandlers.)JS" +
           std::string(BRIDGE_CHANNEL) + R"JS(;
  const post = (name, args) =>
    channel.postMessage(JSON.stringify({ name: name, args: args })).then(
      (text) => JSON.parse(text),
      (error) => { throw new Error(error && error.message ? error.message : String(error)); });
  const api = {};
  for (const name of )JS" +
           list.dump() + R"JS() {
    api[name] = function (params) { return post(name, params === undefined ? [] : [params]); };
  }
  api.callApi = function (functionName, args) {
    return post('callApi', args === undefined ? [functionName] : [functionName, args]);
  };
  Object.defineProperty(window, 'tarvex', { value: Object.freeze({ api: Object.freeze(api) }) });
})();
)JS";
}

}  // namespace tarvex
