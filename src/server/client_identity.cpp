/*
 * Works out who sent a request from its headers and its connection. The address comes first from
 * the peer, or from the forwarding header of a listed proxy; the client id and token come from
 * cookies, except that the desktop's user agent selects the registry's own id. Missing parts stay
 * empty, and it is left to the callers to act on that.
 */
#include "server/client_identity.h"

#include <algorithm>

#include "apis/api_registry.h"

namespace tarvex {
namespace {

std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

}  // namespace

std::vector<std::string> parse_address_list(const std::string& text) {
    std::vector<std::string> out;
    // Blank entries are dropped: "a, ,b" gives {"a", "b"}.
    for (std::string_view item : split_text(text, ',')) {
        item = trim(item);
        if (!item.empty())
            out.emplace_back(item);
    }
    return out;
}

std::string request_cookie(const HttpRequest& request, std::string_view name) {
    for (const auto& [key, value] : request.headers) {
        if (!iequals(key, "Cookie"))
            continue;
        std::string_view rest = value;
        while (!rest.empty()) {
            std::size_t semi = rest.find(';');
            std::string_view pair = trim(rest.substr(0, semi));
            // The rest is advanced before the pair is tested, so that the continue below moves on
            // to the next cookie.
            rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
            // Only the first "=" separates, so a value may contain more of them: id="x=y" gives
            // x=y once its quotes are removed.
            std::size_t eq = pair.find('=');
            if (eq == std::string_view::npos || trim(pair.substr(0, eq)) != name)
                continue;
            std::string_view cookie = trim(pair.substr(eq + 1));
            if (cookie.size() >= 2 && cookie.front() == '"' && cookie.back() == '"')
                cookie = cookie.substr(1, cookie.size() - 2);
            return std::string(cookie);
        }
    }
    return {};
}

std::string client_address(const HttpRequest& request, const ServerOptions& options) {
    const auto& proxies = options.trusted_proxies;
    // The comparison is of exact text, so the list must spell addresses as the connection reports
    // them.
    if (std::find(proxies.begin(), proxies.end(), request.peer_address) == proxies.end())
        return request.peer_address;
    // The trusted proxy appends the address it saw last; entries before it
    // come from the client and prove nothing.
    std::string forwarded = request.header("X-Forwarded-For");
    std::size_t comma = forwarded.rfind(',');
    std::string_view last = trim(comma == std::string::npos ? std::string_view(forwarded)
                                                            : std::string_view(forwarded).substr(comma + 1));
    // With the header absent, or ending in a comma, the last entry is empty and the peer's address
    // stands in.
    return last.empty() ? request.peer_address : std::string(last);
}

ClientIdentity getClientIdAndToken(const HttpRequest& request, const ServerOptions& options) {
    ClientIdentity identity;
    identity.address = client_address(request, options);
    if (request.header("User-Agent").find("TarvexDesktop") != std::string::npos)
        identity.client_id = apiInstances.desktop_client_id();
    else
        identity.client_id = request_cookie(request, "client_id");
    identity.token = request_cookie(request, "client_token");
    // client_token wins when a request carries both cookies.
    if (identity.token.empty())
        identity.token = request_cookie(request, "mobile_token");
    return identity;
}

}  // namespace tarvex
