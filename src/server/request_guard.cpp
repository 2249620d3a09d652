/*
 * Decides from the Host and Origin headers, together with the server options or the debug flag,
 * whether a request may go on; a missing header passes.
 */
#include "server/request_guard.h"

#include "server/http_routes.h"

namespace tarvex {
namespace {

// "Host:port" or "[v6]:port" -> the name part.
std::string_view host_name(std::string_view host) {
    // "[::1]:8080" gives "[::1]". The bracket is tested first because the colon search below would
    // cut at the first colon inside the address.
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        return close == std::string_view::npos ? host : host.substr(0, close + 1);
    }
    return host.substr(0, host.find(':'));
}

}  // namespace

bool host_allowed(const HttpRequest& request, const ServerOptions& options) {
    if (!options.loopback_host_only || !request.has_header("Host"))
        return true;
    const std::string host = request.header("Host");
    const std::string_view name = host_name(host);
    return iequals(name, "127.0.0.1") || iequals(name, "localhost") || name == "[::1]";
}

bool websocket_origin_allowed(const HttpRequest& request, bool debug) {
    if (!request.has_header("Origin"))
        return true;
    const std::string origin = request.header("Origin");
    const std::string host = request.header("Host");
    // The port takes part in the comparison, and an empty Host is excluded because a bare scheme
    // would then match.
    if (!host.empty() && (iequals(origin, "http://" + host) || iequals(origin, "https://" + host)))
        return true;
    return debug && is_cors_origin(origin);
}

}  // namespace tarvex
