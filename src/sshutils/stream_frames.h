#pragma once

#include <string>
#include <string_view>

namespace tarvex {

// The frames that the page's WebSocket streams carry, each the Base64 text of
// one text frame. Workspace events are Base64 of spaced JSON whose key order
// the page relies on. (A terminal's data frame is the Base64 of its raw
// bytes alone; the connection builds it, see SocketConnection::send_data.)

// {"data": Base64 of the bytes, "action": "data", "serverKey": the server whose
// output it is}. The last key comes after the two that every reader knows.
std::string workspace_data_frame(std::string_view bytes, const std::string& serverKey);
// {"serverKey": key, "action": "updateWorkspaceTabTitle"}.
std::string tab_title_frame(const std::string& serverKey);
// {"uniqueKey": tab key, "action": "closeThisTab"}.
std::string close_tab_frame(const std::string& uniqueKey);

}  // namespace tarvex
