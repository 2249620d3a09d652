#pragma once

#include <future>
#include <string>

#include "consts/consts.h"
#include "server/server_options.h"

namespace tarvex {

// Starts the local HTTP and WebSocket server on a thread of its own and waits
// up to 5 seconds for it to report; true when it listens. An empty host means
// 127.0.0.1. One server per process: a second start while one runs fails.
// Call from the main thread; pair with stop_http_server() before main ends.
bool start_http_server(const std::string& host = "", int port = DEFAULT_PORT, ServerOptions options = {});

// The body of the server thread: creates and binds the server, reports one
// true or false on `queue`, then serves until stop_http_server().
void open_http_server(const std::string& host, int port, std::promise<bool>& queue);

// Stops the server started by start_http_server(): no new connections, then
// every API object's SSH sessions end (so that no request keeps waiting on a
// server), every connection ends after its current request and every thread
// is joined. Safe to call when nothing runs.
void stop_http_server();

// The port the running server listens on (0 when none runs).
int http_server_port();

}  // namespace tarvex
