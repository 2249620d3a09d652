/*
 * Matches request paths against patterns segment by segment and calls the handler of the first
 * fitting route. add() splits a pattern and records whether it holds wildcards; dispatch() splits
 * the request path the same way and searches the routes twice, fixed ones first. A route whose
 * path fits but whose method does not is noted, which turns the final 404 into a 405.
 */
#include "server/route_table.h"

namespace tarvex {
namespace {

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}.
std::vector<std::string> split_path(const std::string& path) {
    std::string_view rest = path;
    if (!rest.empty() && rest.front() == '/')
        rest.remove_prefix(1);
    std::vector<std::string> parts;
    for (std::string_view part : split_text(rest, '/'))
        parts.emplace_back(part);
    return parts;
}

bool is_wildcard(const std::string& segment) {
    return segment.size() >= 2 && segment.front() == '<' && segment.back() == '>';
}

}  // namespace

void RouteTable::add(std::string method, std::string pattern, RouteHandler handler) {
    Route route{std::move(method), split_path(pattern), true, std::move(handler)};
    for (const auto& segment : route.segments)
        route.fixed = route.fixed && !is_wildcard(segment);
    routes_.push_back(std::move(route));
}

bool RouteTable::match(const Route& route, const std::vector<std::string>& path, RouteParams& params) {
    // An earlier failed attempt may have left values behind.
    params.clear();
    for (std::size_t i = 0; i < route.segments.size(); ++i) {
        const std::string& segment = route.segments[i];
        if (!is_wildcard(segment)) {
            if (i >= path.size() || path[i] != segment)
                return false;
            continue;
        }
        std::string name = segment.substr(1, segment.size() - 2);
        // "<rest:path>" on the remaining segments "a" and "b" gives rest = "a/b"; with none left
        // it still matches, with an empty value. Pattern segments after it are not looked at.
        if (name.size() > 5 && name.ends_with(":path")) {
            std::string rest;
            for (std::size_t j = i; j < path.size(); ++j)
                rest += (j == i ? "" : "/") + path[j];
            params[name.substr(0, name.size() - 5)] = rest;
            return true;
        }
        // "/x/" splits into "x" and "", so "/x/<id>" does not match it.
        if (i >= path.size() || path[i].empty())
            return false;
        params[name] = path[i];
    }
    // A path longer than the pattern is refused here.
    return path.size() == route.segments.size();
}

bool RouteTable::method_matches(const Route& route, const std::string& method) {
    return route.method == "*" || route.method == method || (route.method == "GET" && method == "HEAD");
}

HttpReply RouteTable::dispatch(const HttpRequest& request) const {
    const std::vector<std::string> path = split_path(request.path);
    RouteParams params;
    bool path_known = false;
    for (bool fixed_pass : {true, false}) {
        for (const Route& route : routes_) {
            if (route.fixed != fixed_pass || !match(route, path, params))
                continue;
            path_known = true;
            // A method mismatch keeps searching, so a wildcard route can still answer a path that
            // a fixed route has under another method.
            if (method_matches(route, request.method))
                return route.handler(request, params);
        }
    }
    return path_known ? HttpReply::text(405, "not found") : HttpReply::text(404, "Not found");
}

}  // namespace tarvex
