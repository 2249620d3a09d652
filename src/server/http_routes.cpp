/*
 * Turns each request into a reply: it checks the path and the host, passes the request to the
 * route table, and converts an escaping exception into a 500 page. The table is built once in the
 * constructor, and its handlers hold a reference to the options stored beside it. In debug mode
 * the CORS headers go on last, so refusals and error pages carry them too.
 */
#include "server/http_routes.h"

#include <exception>
#include <iostream>

#include "consts/consts.h"
#include "scheduler/schedule_routes.h"
#include "server/api_route.h"
#include "server/oauth_callback.h"
#include "server/request_guard.h"
#include "server/route_table.h"
#include "server/signout_route.h"
#include "server/static_files.h"
#include "server/webhook_route.h"
#include "tools/log.h"

namespace tarvex {
namespace {

const char* const kCorsOrigins[] = {"http://127.0.0.1:3000", "http://127.0.0.1:19790",
                                    "http://localhost:3000", "http://localhost:9790",
                                    "http://localhost:19790"};

// The page is fixed text; the exception's message goes to stderr and the log, not to the client.
const char kErrorPage[] =
    "<!DOCTYPE html><html><head><title>Error: 500 Internal Server Error</title></head>"
    "<body><h1>Error: 500 Internal Server Error</h1>"
    "<p>Sorry, the requested URL caused an error.</p></body></html>";

// The route table. A WebSocket upgrade of GET /websocket is taken by the
// connection itself before the table is consulted (the stream needs the
// socket); the other routes are added here as their handlers land.
RouteTable build_routes(const ServerOptions& options) {
    // Handlers capture options by reference, so the object passed in must live as long as the
    // table. HttpRoutes passes its own member and cannot be copied, which keeps those references
    // valid.
    RouteTable table;
    // An empty reply means status 200 without a body. For a browser's preflight in debug mode,
    // handle() adds the headers that the browser looks for.
    table.add("OPTIONS", "/<any:path>", [](const HttpRequest&, const RouteParams&) { return HttpReply{}; });
    table.add("POST", "/api/<functionName>",
              [&options](const HttpRequest& request, const RouteParams& params) {
                  HttpReply reply;
                  if (IS_DEBUG)
                      add_cors_headers(request, reply);
                  HttpReply answer = handle_api_call(request, params.at("functionName"), options);
                  // The collected headers replace those of the same name in the answer, and the
                  // rest of the answer is kept.
                  for (auto& [name, value] : reply.headers)
                      answer.set_header(name, value);
                  return answer;
              });
    table.add("GET", "/callback/oauth", [&options](const HttpRequest& request, const RouteParams&) {
        return oauthCallback(request, options);
    });
    table.add("GET", "/signout", [&options](const HttpRequest& request, const RouteParams&) {
        return signout(request, options);
    });
    table.add("POST", "/webhook/github",
              [](const HttpRequest& request, const RouteParams&) { return github_webhook(request); });
    table.add("POST", "/webhook/bitbucket",
              [](const HttpRequest& request, const RouteParams&) { return bitbucket_webhook(request); });
    table.add("GET", "/callback/webhost", [&options](const HttpRequest& request, const RouteParams&) {
        return checkWebhost(request, options);
    });
    table.add("GET", "/schedule/logs", [&options](const HttpRequest& request, const RouteParams&) {
        return getScheduleLogs(request, options);
    });
    table.add("GET", "/log/<msg>", [](const HttpRequest&, const RouteParams& params) {
        return getScheduleLogByLink(params.at("msg"));
    });
    // Only requests that the connection did not take as an upgrade get here, such as the address
    // opened as a plain page.
    table.add("GET", "/websocket", [](const HttpRequest&, const RouteParams&) {
        return HttpReply::text(400, "Expected WebSocket request.");
    });
    table.add("GET", "/", [](const HttpRequest& request, const RouteParams&) {
        return HttpReply::redirect(request, "/index.html");
    });
    // This pattern also covers the fixed GET paths above, so take care when moving it or adding
    // routes after it.
    table.add("GET", "/<filename:path>", [&options](const HttpRequest& request, const RouteParams& params) {
        return serve_static(request, params.at("filename"), options);
    });
    return table;
}

}  // namespace

// Scheme, host and port must match exactly; a trailing slash is enough to fail.
bool is_cors_origin(std::string_view origin) {
    for (const char* candidate : kCorsOrigins) {
        if (origin == candidate)
            return true;
    }
    return false;
}

void add_cors_headers(const HttpRequest& request, HttpReply& reply) {
    const std::string origin = request.header("Origin");
    // A reply that allows credentials must name a single origin, as browsers reject "*" there. An
    // origin outside the list is given the first entry, which does not match it, so the browser
    // withholds the reply from that page.
    std::string allowed = kCorsOrigins[0];
    for (const char* candidate : kCorsOrigins) {
        if (origin == candidate)
            allowed = candidate;
    }
    reply.set_header("Access-Control-Allow-Origin", allowed);
    reply.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, OPTIONS");
    reply.set_header("Access-Control-Allow-Headers",
                     "Origin, Accept, Content-Type, X-Requested-With, X-CSRF-Token");
    reply.set_header("Access-Control-Allow-Credentials", "true");
}

// options_ is declared before table_ and so exists when build_routes takes references to it.
HttpRoutes::HttpRoutes(ServerOptions options)
    : options_(std::move(options)), table_(build_routes(options_)) {}

HttpReply HttpRoutes::handle(const HttpRequest& request) const {
    HttpReply reply;
    // The path is already decoded, so "%00" shows up here as a NUL byte. C file functions would
    // stop at it and see a shorter name than the routes do.
    if (request.path.find('\0') != std::string::npos) {
        reply = HttpReply::text(400, "Bad request");
    } else if (!host_allowed(request, options_)) {
        reply = HttpReply::text(421, "Misdirected request.");
    } else {
        try {
            reply = table_.dispatch(request);
        } catch (const std::exception& e) {
            std::cerr << "Request failed: " << request.method << " " << request.path << ": " << e.what()
                      << std::endl;
            TX_LOG_ERROR("Request failed", request.method, request.path, e.what());
            reply = HttpReply::text(500, kErrorPage, "text/html; charset=UTF-8");
        } catch (...) {
            reply = HttpReply::text(500, kErrorPage, "text/html; charset=UTF-8");
        }
    }
    // set_header replaces, so an API answer that already has these headers does not get them
    // twice.
    if (IS_DEBUG)
        add_cors_headers(request, reply);
    return reply;
}

}  // namespace tarvex
