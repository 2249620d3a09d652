// The Host and Origin checks that keep other sites' pages away from the
// local server.
#include <gtest/gtest.h>

#include "server/http_routes.h"
#include "server/request_guard.h"

namespace tarvex {
namespace {

// Method and path stay fixed so that only the headers differ between cases. An empty list adds no
// header, which is how the null rows of the tables are built.
HttpRequest request_with(std::initializer_list<std::pair<const char*, const char*>> headers) {
    HttpRequest request;
    request.method = "GET";
    request.path = request.target = "/index.html";
    for (const auto& [name, value] : headers)
        request.headers.emplace_back(name, value);
    return request;
}

TEST(RequestGuard, LoopbackOnlyServerAnswersLoopbackHostNamesOnly) {
    ServerOptions desktop;
    desktop.loopback_host_only = true;
    struct Case {
        const char* host;  // null: no Host header
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.1:19790", true},
        {"localhost:19790", true},
        {"LOCALHOST", true},
        {"[::1]:19790", true},
        {nullptr, true},
        {"attacker.example:19790", false},
        {"127.0.0.1.evil.example", false},
        {"localhost.evil.example:19790", false},
        {"", false},
    };
    for (const Case& c : cases) {
        HttpRequest request = c.host ? request_with({{"Host", c.host}}) : request_with({});
        EXPECT_EQ(host_allowed(request, desktop), c.allowed) << (c.host ? c.host : "(none)");
        // A web host answers whatever name it is reached by.
        EXPECT_TRUE(host_allowed(request, ServerOptions{}));
    }
    // The whole route table refuses, not only the stream.
    HttpRoutes routes(desktop);
    // Goes through the full handler with an ordinary page request, so the refusal must come before
    // any route answers.
    EXPECT_EQ(routes.handle(request_with({{"Host", "attacker.example:19790"}})).status, 421);
}

TEST(RequestGuard, WebSocketOriginMustBeOurOwnOrDevelopmentInDebug) {
    struct Case {
        const char* origin;  // null: no Origin header
        bool normal;
        bool debug;
    };
    // An origin counts as our own when its host and port equal those of the Host header, under
    // http or https; port 19791 therefore fails against 19790. The loopback origins on port 3000
    // pass only with the debug flag. The text "null" is a real header value and is refused, unlike
    // the absent header in the first row.
    const Case cases[] = {
        {nullptr, true, true},
        {"http://127.0.0.1:19790", true, true},
        {"https://127.0.0.1:19790", true, true},
        {"http://127.0.0.1:19791", false, false},
        {"http://evil.example", false, false},
        {"null", false, false},
        {"http://localhost:3000", false, true},
        {"http://127.0.0.1:3000", false, true},
    };
    for (const Case& c : cases) {
        HttpRequest request = c.origin ? request_with({{"Host", "127.0.0.1:19790"}, {"Origin", c.origin}})
                                       : request_with({{"Host", "127.0.0.1:19790"}});
        EXPECT_EQ(websocket_origin_allowed(request, false), c.normal) << (c.origin ? c.origin : "(none)");
        EXPECT_EQ(websocket_origin_allowed(request, true), c.debug) << (c.origin ? c.origin : "(none)");
    }
}

}  // namespace
}  // namespace tarvex
