#include "server/websocket_handler.h"

#include <exception>

#include "apis/api_registry.h"
#include "apis/server_entry.h"
#include "server/client_keeper.h"
#include "tools/json_text.h"
#include "tools/log.h"

namespace tarvex {
namespace {

// Operations of the workspace (combined connections) are reached by name, so
// that this handler needs nothing of the classes that add them.
void call_if_offered(ApiOverHttp& api, const char* name, const Json& params) {
    if (const Operation* operation = api.find_operation(name))
        (*operation)(api, params);
}

}  // namespace

WebSocketHandler::WebSocketHandler(ClientIdentity who, std::shared_ptr<SocketConnection> connection,
                                   std::chrono::milliseconds recheck)
    : who_(std::move(who)), connection_(std::move(connection)), recheck_(recheck) {}

bool WebSocketHandler::on_message(const std::string& text) {
    if (text.empty())
        return false;
    const Json message = parse_json_or_discarded(text);
    if (message.is_discarded() || !message.is_object()) {
        TX_LOG_INFO("Socket Error:", who_.address, who_.client_id);
        return false;
    }
    const std::string action = text_of(message, "action");
    const std::string uniqueKey = text_of(message, "uniqueKey");
    TX_LOG_INFO("Socket Message", action, uniqueKey);
    key_ = uniqueKey;

    // Looked up at every message, so that a removed object stops the
    // connection at its next message.
    ApiRegistry::Ptr api = who_.client_id.empty() ? nullptr : apiInstances.get(who_.client_id);
    if (!api || uniqueKey.empty() || !api->token_matches(who_.token)) {
        TX_LOG_INFO("Socket Error:", who_.address, who_.client_id, uniqueKey, api != nullptr);
        return false;
    }
    switch (ClientKeeper::confirm(who_.client_id, api, recheck_)) {
        case TokenConfirmation::Outcome::kConfirmed:
            break;
        case TokenConfirmation::Outcome::kRefused:
            return false;
        case TokenConfirmation::Outcome::kUnanswered:
            // Not acted on until the service has confirmed the token again.
            TX_LOG_INFO("Socket Message held: the account service did not answer", who_.client_id);
            return true;
    }
    api->token_confirmation().touch();
    accepted_ = true;

    const bool workspace = uniqueKey == "workspace";
    try {
        if (action == "init") {
            TX_LOG_INFO("Socket Init", who_.address, who_.client_id, uniqueKey);
            api->socketConnections().put(uniqueKey, connection_);
        } else if (action == "resize") {
            if (workspace)
                call_if_offered(*api, "resizeAllCombChannel", message);
            else
                api->resizeTermChannel(message);
        } else if (action == "ping") {
            // Keeps the connection busy; no answer.
        } else if (workspace) {
            call_if_offered(*api, "sendCombinedInput", message);
        } else {
            api->sendTerminalInput(message);
        }
    } catch (const std::exception& e) {
        // A failing operation ends neither the connection nor the process.
        TX_REPORT_FAILURE("WebSocket message (" + action + ")", e, "Socket Message failed", who_.address,
                          who_.client_id, action);
    }
    return true;
}

void WebSocketHandler::on_closed() {
    TX_LOG_INFO("Socket Close", who_.address, who_.client_id, key_);
    if (!accepted_)
        return;
    ApiRegistry::Ptr api = apiInstances.get(who_.client_id);
    if (!api)
        return;
    // A second, identical record marks that this connection was still the
    // one registered under its key and is now unregistered; a connection that
    // a newer one replaced logs the first record only.
    const bool was_registered = api->socketConnections().remove_if_same(key_, connection_);
    if (was_registered)
        TX_LOG_INFO("Socket Close", who_.address, who_.client_id, key_);
    if (key_ != "workspace")
        return;
    // A newer workspace stream of this client (the page reloaded, or it
    // reconnected before this close was seen) owns the client's sessions
    // and its object now.
    if (!was_registered) {
        TX_LOG_INFO("Workspace Close", who_.address, who_.client_id, "a newer stream is open");
        return;
    }
    TX_LOG_INFO("Workspace Close", who_.address, who_.client_id, "terminal:", api->terminalCount(),
                "combined:", api->combinedConnectionCount());
    try {
        call_if_offered(*api, "closeCombConnections", Json::object());
        api->closeAllTerminals(Json::object());
    } catch (const std::exception& e) {
        TX_REPORT_FAILURE("Workspace Close", e, "Workspace Close", who_.address, who_.client_id);
    }
    if (who_.client_id == apiInstances.desktop_client_id())
        return;
    // The reloaded page may have opened its stream while the sessions closed.
    if (api->socketConnections().get("workspace")) {
        TX_LOG_INFO("Workspace Close", who_.address, who_.client_id, "a newer stream is open");
        return;
    }
    if (api->isDesktopVersion())
        TX_LOG_INFO("Workspace Api Object Remove", who_.address, who_.client_id);
    apiInstances.remove_if_same(who_.client_id, api);
}

}  // namespace tarvex
