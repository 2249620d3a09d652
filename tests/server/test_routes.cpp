// The route table and the API route, without sockets.
#include <gtest/gtest.h>

#include <stdexcept>

#include "apis/api_registry.h"
#include "server/client_identity.h"
#include "server/http_routes.h"
#include "support/temp_home.h"

namespace tarvex {
namespace {

HttpReply ok(const char* text) {
    return HttpReply::text(200, text);
}

TEST(RouteTable, FixedPathsWinThenEarlierWildcards) {
    RouteTable table;
    table.add("GET", "/log/<msg>",
              [](const HttpRequest&, const RouteParams& p) { return ok(p.at("msg").c_str()); });
    table.add("POST", "/api/<name>", [](const HttpRequest&, const RouteParams&) { return ok("api"); });
    table.add("GET", "/<file:path>",
              [](const HttpRequest&, const RouteParams& p) { return ok(p.at("file").c_str()); });
    table.add("GET", "/signout", [](const HttpRequest&, const RouteParams&) { return ok("fixed"); });
    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* body;
    };
    const Case cases[] = {
        {"GET", "/signout", 200, "fixed"},     {"HEAD", "/signout", 200, "fixed"},
        {"GET", "/log/abc", 200, "abc"},       {"GET", "/log/a/b", 200, "log/a/b"},
        {"POST", "/api/x", 200, "api"},        {"POST", "/api/x/y", 405, "not found"},
        {"GET", "/api/x", 200, "api/x"},       {"PUT", "/anything", 405, "not found"},
        {"GET", "/a/b/c.js", 200, "a/b/c.js"},
    };
    for (const Case& c : cases) {
        HttpRequest request;
        request.method = c.method;
        request.path = c.path;
        HttpReply reply = table.dispatch(request);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(reply.body, c.body) << c.method << " " << c.path;
    }
    RouteTable empty;
    HttpRequest request;
    request.method = "GET";
    request.path = "/x";
    EXPECT_EQ(empty.dispatch(request).body, "Not found");
}

TEST(ClientIdentity, CookiesAndTrustedProxy) {
    HttpRequest request;
    request.peer_address = "127.0.0.1";
    // Cookies are gathered from both headers whatever the case of the header name, and the quotes
    // around cid are dropped.
    request.headers = {{"cookie", "a=1; client_id=\"cid\""},
                       {"Cookie", "mobile_token=m"},
                       {"X-Forwarded-For", "6.6.6.6, 10.0.0.7"}};
    ServerOptions options;
    ClientIdentity who = getClientIdAndToken(request, options);
    EXPECT_EQ(who.address, "127.0.0.1");
    EXPECT_EQ(who.client_id, "cid");
    EXPECT_EQ(who.token, "m");
    options.trusted_proxies = parse_address_list(" 127.0.0.1 ,::1");
    EXPECT_EQ(client_address(request, options), "10.0.0.7");
    EXPECT_EQ(cookie_header_value("client_id", "c"), "client_id=c; Path=/; HttpOnly; SameSite=Lax");
}

// A browser client whose operations misbehave on purpose.
class TrickyApi : public ApiOverHttp {
  public:
    using ApiOverHttp::ApiOverHttp;
    const OperationTable& operations() const override {
        // Built once, on the first call, from the base class's operations plus the two below.
        static const OperationTable table = extend_operations(
            ApiOverHttp::operations(), {
                                           {"boom", bind_operation<TrickyApi, &TrickyApi::boom>()},
                                           {"signout", bind_operation<TrickyApi, &TrickyApi::signout>()},
                                       });
        return table;
    }
    Json boom(const Json&) { throw std::runtime_error("escaped"); }
    // Echoes an object body, so a test chooses the reply of signout by what it posts.
    Json signout(const Json& params) { return params.is_object() ? params : Json::object(); }
};

// Posts API calls through the whole route table as a registered client. SetUp must store the
// instance under the same id and token that post() sends in its cookies. TearDown removes it again
// because apiInstances outlives the fixture.
class ApiRoute : public ::testing::Test {
  protected:
    void SetUp() override {
        auto api = std::make_shared<TrickyApi>("tricky", "ua");
        api->set_user_token("tok");
        apiInstances.put("tricky", api);
    }
    void TearDown() override { apiInstances.remove("tricky"); }

    // The version is major and minor digits together: 11 for HTTP/1.1, 10 for HTTP/1.0.
    HttpReply post(const std::string& name, const std::string& body = {}, unsigned version = 11) {
        HttpRequest request;
        request.method = "POST";
        request.path = "/api/" + name;
        request.version = version;
        request.peer_address = "127.0.0.1";
        request.headers = {{"Cookie", "client_id=tricky; client_token=tok"},
                           {"Content-Type", "application/json"}};
        request.body = body;
        return routes_.handle(request);
    }

    test::TempHome home_;
    HttpRoutes routes_{ServerOptions{}};
};

TEST_F(ApiRoute, EscapedFailureAnswers500) {
    // The exception thrown by boom must become a reply instead of leaving handle().
    EXPECT_EQ(post("boom").status, 500);
}

TEST_F(ApiRoute, SuccessfulSignoutRedirects) {
    HttpReply reply = post("signout");
    EXPECT_EQ(reply.status, 303);
    EXPECT_EQ(reply.header("Location"), "/signout");
    EXPECT_EQ(reply.body, "");
    // An HTTP/1.0 client gets 302, since 303 was introduced with HTTP/1.1.
    EXPECT_EQ(post("signout", "{}", 10).status, 302);
    // An errinfo in the result means that the signout was refused, so the JSON is passed on with
    // 200 and there is no redirect.
    HttpReply refused = post("signout", R"({"errinfo":"no"})");
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(refused.body, R"({"errinfo":"no"})");
}

}  // namespace
}  // namespace tarvex
