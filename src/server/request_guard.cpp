/*
 * Compares the headers a browser attaches to a request with the address the request itself names
 * in Host. The origin checks share one comparison, so Host must reach them as the browser sent it.
 * Nothing is stored between calls, and each check only answers yes or no, leaving the refusal to
 * its caller.
 */
#include "server/request_guard.h"

#include "server/http_routes.h"

namespace tarvex {
namespace {

// "Host:port" or "[v6]:port" -> the name part.
std::string_view host_name(std::string_view host) {
    if (!host.empty() && host.front() == '[') {
        // The colons inside an IPv6 literal are not port separators: "[::1]:8080" gives "[::1]".
        // Without a closing bracket the text stays whole and matches no loopback name.
        const std::size_t close = host.find(']');
        return close == std::string_view::npos ? host : host.substr(0, close + 1);
    }
    return host.substr(0, host.find(':'));
}

// "http(s)://" followed by the request's Host.
bool is_own_origin(const HttpRequest& request, std::string_view origin) {
    const std::string host = request.header("Host");
    return !host.empty() && (iequals(origin, "http://" + host) || iequals(origin, "https://" + host));
}

// The origin part of an address: scheme, "//" and authority.
std::string_view origin_of(std::string_view url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos)
        return {};
    return url.substr(0, url.find_first_of("/?#", scheme + 3));
}

}  // namespace

bool same_origin_request(const HttpRequest& request) {
    // When present, this header decides alone; Origin and Referer are not consulted.
    if (request.has_header("Sec-Fetch-Site")) {
        const std::string site = request.header("Sec-Fetch-Site");
        return iequals(site, "same-origin") || iequals(site, "none");
    }
    if (request.has_header("Origin"))
        return is_own_origin(request, request.header("Origin"));
    if (request.has_header("Referer"))
        return is_own_origin(request, origin_of(request.header("Referer")));
    return true;
}

bool host_allowed(const HttpRequest& request, const ServerOptions& options) {
    if (!options.loopback_host_only || !request.has_header("Host"))
        return true;
    const std::string host = request.header("Host");
    // A view into host, which must outlive it.
    const std::string_view name = host_name(host);
    return iequals(name, "127.0.0.1") || iequals(name, "localhost") || name == "[::1]";
}

bool websocket_origin_allowed(const HttpRequest& request, bool debug) {
    if (!request.has_header("Origin"))
        return true;
    const std::string origin = request.header("Origin");
    if (is_own_origin(request, origin))
        return true;
    return debug && is_cors_origin(origin);
}

}  // namespace tarvex
