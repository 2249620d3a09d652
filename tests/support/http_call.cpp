/*
 * Makes one blocking libcurl request with a handle of its own and gathers the answer into an
 * HttpResult. While the transfer runs, libcurl hands body pieces and header lines to the two
 * callbacks, which write into that result; the status is read afterwards.
 */
#include "support/http_call.h"

#include <curl/curl.h>
#include <strings.h>

#include <stdexcept>

namespace tarvex::test {
namespace {

// Called once for each piece of the body, which has no terminating zero; returning fewer bytes
// than given would abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* out) {
    auto* result = static_cast<HttpResult*>(out);
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    auto take = [&](const std::string& name, std::string& into) {
        // Names match in any case, so "location: /a" gives "/a". A repeated header overwrites the
        // earlier value, and an empty one leaves the field as it was.
        if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0)
            into = line.substr(name.size());
    };
    take("Location: ", result->location);
    take("Set-Cookie: ", result->set_cookie);
    return size * count;
}

}  // namespace

HttpResult http_call(const std::string& method, const std::string& url, const std::string& body,
                     const std::vector<std::string>& headers, const std::string& from) {
    HttpResult result;
    CURL* curl = curl_easy_init();
    curl_slist* list = nullptr;
    for (const std::string& h : headers)
        list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST") {
        // libcurl keeps this pointer without copying, so `body` must outlive the transfer; the
        // explicit size lets it contain zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    // "host!" makes libcurl read the value as an address or host name, never as an interface name.
    const std::string interface = "host!" + from;
    if (!from.empty())
        curl_easy_setopt(curl, CURLOPT_INTERFACE, interface.c_str());
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    // An error after a status has arrived does not throw: the caller gets that status and the part
    // of the body received.
    if (rc != CURLE_OK && result.status == 0)
        throw std::runtime_error(std::string("HTTP failed: ") + curl_easy_strerror(rc));
    return result;
}

}  // namespace tarvex::test
