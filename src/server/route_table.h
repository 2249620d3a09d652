#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "server/http_message.h"

namespace tarvex {

// Wildcard values of a matched route, by name.
using RouteParams = std::map<std::string, std::string>;
using RouteHandler = std::function<HttpReply(const HttpRequest&, const RouteParams&)>;

// Method + path pattern -> handler. Patterns are fixed paths ("/signout"),
// or hold wildcards: "<name>" matches one path segment, "<name:path>" the rest
// of the path, slashes included. Fixed paths take precedence over wildcard
// routes; among wildcard routes the earlier one wins. GET routes also answer
// HEAD; method "*" answers every method.
//
// Built once before the server starts, read-only afterwards, so any thread
// may dispatch.
class RouteTable {
  public:
    void add(std::string method, std::string pattern, RouteHandler handler);

    // 404 "Not found" when no route of any method has the path; 405 "not
    // found" when routes have it but none with this method.
    HttpReply dispatch(const HttpRequest& request) const;

  private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;
        bool fixed = true;
        RouteHandler handler;
    };
    static bool match(const Route& route, const std::vector<std::string>& path, RouteParams& params);
    static bool method_matches(const Route& route, const std::string& method);

    std::vector<Route> routes_;
};

}  // namespace tarvex
