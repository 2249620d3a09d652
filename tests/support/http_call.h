#pragma once

#include <string>
#include <vector>

namespace tarvex::test {

// One HTTP exchange as the tests see it.
struct HttpResult {
    long status = 0;
    std::string body;
    std::string location;
    std::string set_cookie;
};

// A request over real HTTP (libcurl), no redirects followed. `from`, when
// given, is the local address to send from (another loopback address, say).
HttpResult http_call(const std::string& method, const std::string& url, const std::string& body = "",
                     const std::vector<std::string>& headers = {}, const std::string& from = "");

}  // namespace tarvex::test
