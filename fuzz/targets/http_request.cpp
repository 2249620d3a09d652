// An HTTP request as a client sends it (request line, headers with cookies,
// query, body), read by the server's HTTP parser and answered by the route
// table, the API route included: a client with the cookies client_id=fuzz and
// client_token=fuzztoken is signed in.
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>

#include "apis/api_registry.h"
#include "fuzz_environment.h"
#include "server/beast_request.h"
#include "server/http_routes.h"

namespace {

namespace http = boost::beast::http;

tarvex::ServerOptions make_options() {
    const std::string& home = tarvex::fuzz::FuzzEnvironment::get().home();
    std::filesystem::create_directories(home + "/app/gui/sub");
    std::ofstream(home + "/app/gui/index.html") << "<!DOCTYPE html><title>t</title>";
    std::ofstream(home + "/app/gui/sub/app.js") << "console.log(1);";
    tarvex::ServerOptions options;
    options.resource_dir = home + "/app";
    options.trusted_proxies = {"127.0.0.2"};
    options.max_header_bytes = 16 * 1024;
    options.max_body_bytes = 64 * 1024;
    return options;
}

const tarvex::HttpRoutes& routes() {
    static const tarvex::HttpRoutes table(make_options());
    return table;
}

void sign_in_fuzz_client() {
    auto api = std::make_shared<tarvex::ApiOverHttp>("fuzz", "fuzz-agent");
    api->set_user_token("fuzztoken");
    tarvex::apiInstances.put("fuzz", api);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tarvex::fuzz::FuzzEnvironment::get();
    const tarvex::HttpRoutes& table = routes();
    http::request_parser<http::string_body> parser;
    parser.eager(true);
    parser.header_limit(static_cast<std::uint32_t>(table.options().max_header_bytes));
    parser.body_limit(table.options().max_body_bytes);
    boost::beast::error_code ec;
    std::size_t used = 0;
    while (!parser.is_done() && used < size) {
        const std::size_t n = parser.put(boost::asio::buffer(data + used, size - used), ec);
        used += n;
        if (ec || n == 0)
            break;
    }
    if (ec == http::error::need_more)
        ec = {};
    // The connection ends after the input; the parser may only be told so
    // once it has seen some of a message.
    if (!ec && !parser.is_done() && parser.got_some())
        parser.put_eof(ec);
    if (ec || !parser.is_done())
        return 0;

    // The peer: a plain client, or (for odd sizes) a trusted proxy whose
    // X-Forwarded-For names the client.
    const tarvex::HttpRequest request =
        tarvex::from_beast_request(parser.release(), (size & 1) ? "127.0.0.2" : "127.0.0.1");

    sign_in_fuzz_client();
    tarvex::HttpReply reply = table.handle(request);
    (void)reply;
    tarvex::apiInstances.clear();
    return 0;
}
