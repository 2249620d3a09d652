#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace tarvex {

// Settings of the local server, fixed before it starts.
struct ServerOptions {
    // Peer addresses of reverse proxies whose X-Forwarded-For is believed.
    // Empty: the header is ignored and the peer address is the client's.
    std::vector<std::string> trusted_proxies;
    // The folder that holds the program's installed files; empty means the
    // folder of the running executable.
    std::string resource_dir;
    std::size_t max_header_bytes = 16 * 1024;       // beyond: 431
    std::size_t max_body_bytes = 32 * 1024 * 1024;  // beyond: 413
    std::size_t max_connections = 1024;             // beyond: refused at once
    // Open HTTP connections per client address (WebSockets count apart,
    // below); beyond: refused at once, or 429 for a request that came
    // through a trusted proxy.
    std::size_t connections_per_address = 64;
    // Time a client has to send a whole request header.
    std::chrono::milliseconds header_time_limit = std::chrono::seconds(10);
    // Open WebSocket connections per client address; beyond: refused (429).
    std::size_t max_websockets_per_address = 64;
    // A WebSocket that has sent no accepted message this long after the
    // upgrade is closed.
    std::chrono::milliseconds websocket_first_message_limit = std::chrono::seconds(30);
    // A WebSocket whose peer takes no frame this long while one waits is
    // closed: a page that stopped reading holds no more than the send queue.
    std::chrono::milliseconds websocket_stall_limit = std::chrono::seconds(30);
    // A browser or mobile client's token is asked about again at the account
    // service when its last confirmation is this old (at its next request,
    // or by the keeper while its streams are open).
    std::chrono::milliseconds token_recheck_interval = std::chrono::seconds(60);
    // A browser or mobile client's object that has no open stream and has
    // not been used this long is dropped.
    std::chrono::milliseconds client_idle_limit = std::chrono::hours(12);
    // Answer only requests whose Host names the loopback (the desktop's
    // 127.0.0.1 server); others get 421.
    bool loopback_host_only = false;
};

// Reads a comma-separated list of addresses (the TARVEX_TRUSTED_PROXIES
// environment entry's form).
std::vector<std::string> parse_address_list(const std::string& text);

}  // namespace tarvex
