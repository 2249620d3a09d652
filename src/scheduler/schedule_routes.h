#pragma once

#include "server/http_message.h"
#include "server/server_options.h"

namespace tarvex {

// The web host's scheduler routes. Called on the HTTP server's request
// threads; each is independent.
// GET /callback/webhost: signed; reloads webhost.json and restarts the runner.
HttpReply checkWebhost(const HttpRequest& request, const ServerOptions& options);
// GET /schedule/logs: signed; one team's log page.
HttpReply getScheduleLogs(const HttpRequest& request, const ServerOptions& options);
// GET /log/<msg>: the row a notification's signature links to.
HttpReply getScheduleLogByLink(const std::string& msg);

}  // namespace tarvex
