/*
 * Sends HTTP requests through libcurl and returns the parsed JSON reply. The public request
 * functions all end in send_request, which sets up a fresh curl handle, performs the exchange and
 * turns an exception into a line on stderr and a null result. GET and DELETE carry their data in
 * the query string, POST in the body as JSON or form text. While the transfer runs, curl calls
 * back into append_body and open_allowed_socket, which work on local variables of send_request.
 */
#include "tools/cloud_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "consts/consts.h"
#include "tools/json_text.h"

namespace tarvex {
namespace {

constexpr long kTimeoutSeconds = 10;
// Every answer the program asks for is a small JSON record; a peer that
// sends more is refused before it costs memory.
constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;

// curl_global_init has to be done before the first handle is made; call_once makes threads that
// arrive together wait until it has finished.
void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Curl may deliver one answer in many pieces, so the limit applies to the sum. Returning a number
// other than `bytes` is how a write callback tells curl to stop.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    const std::size_t bytes = size * count;
    // Compares with the room left instead of adding, so nothing can overflow: with 1,048,000 bytes
    // stored, 576 remain and a piece of 600 is refused.
    if (bytes > kMaxAnswerBytes - std::min(body->size(), kMaxAnswerBytes))
        return 0;  // curl ends the transfer with a write error
    body->append(data, bytes);
    return bytes;
}

// What the connection callback needs: the allowed addresses, and whether it
// refused one (for the message).
struct ConnectCheck {
    // Not owned; it points to the `targets` argument of send_request, which outlives the transfer.
    const TargetAddresses* targets;
    bool refused = false;
};

// Curl calls this with the resolved address just before connecting, so the check covers what a
// host name really leads to and not just its spelling. CURL_SOCKET_BAD fails this attempt, and
// curl may go on to another address of the same host.
curl_socket_t open_allowed_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* check = static_cast<ConnectCheck*>(user);
    if (!check->targets->allows(&address->addr)) {
        check->refused = true;
        return CURL_SOCKET_BAD;
    }
    // SOCK_CLOEXEC keeps the socket from being inherited by programs that the process starts.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Strings go without JSON quotes and null becomes empty text; anything else is its JSON text, so
// true gives "true" and [1,2] gives "[1,2]".
std::string query_value(const nlohmann::ordered_json& value) {
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_null())
        return "";
    return value.dump();
}

// Explicit ranges keep the result independent of the locale, and bytes from 0x80 up are always
// encoded.
bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

// For example, "a b&c" becomes "a+b%26c". A literal "+" turns into "%2B", so it can't be confused
// with a blank.
std::string plus_encode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (is_unreserved(c)) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Turns a curl error code into an exception, which the catch block of send_request reports; `what`
// names the step that failed.
void check(CURLcode code, const char* what) {
    if (code != CURLE_OK)
        throw std::runtime_error(std::string(what) + ": " + curl_easy_strerror(code));
}

// `form_body` matters only for POST and, through the content type header, for what the peer is
// told. The result is null on failure, so callers test for null and need no try block.
nlohmann::ordered_json send_request(const char* method, const std::string& base_url,
                                    const nlohmann::ordered_json& data, const HttpHeaders& headers,
                                    const TargetAddresses& targets, bool form_body = false) {
    const bool has_body = std::string_view(method) == "POST";
    // DELETE takes this path too: its data travels in the query and it has no body.
    const std::string url = has_body ? base_url : base_url + "?" + form_encode(data);
    if (IS_DEBUG)
        std::cout << method << " " << url << std::endl;
    try {
        global_init_once();
        // Owned from the start, so each throw below still releases the handle.
        std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
        if (!curl)
            throw std::runtime_error("curl_easy_init failed");
        CURL* c = curl.get();

        // The map compares names by exact case, so a caller's "content-type" would be sent beside
        // the entry set below. Removing it in any spelling leaves one content type, the one that
        // matches the body.
        HttpHeaders all = headers;
        for (auto it = all.begin(); it != all.end();) {
            it = curl_strequal(it->first.c_str(), "Content-Type") ? all.erase(it) : std::next(it);
        }
        all["Content-Type"] = form_body ? "application/x-www-form-urlencoded" : "application/json";
        std::unique_ptr<curl_slist, SlistDeleter> list;
        bool has_user_agent = false;
        for (const auto& [name, value] : all) {
            if (curl_strequal(name.c_str(), "User-Agent"))
                has_user_agent = true;
            // Curl copies the text, so the temporary string may go. On failure the result is null
            // and the old list stays with `list`.
            curl_slist* next = curl_slist_append(list.get(), (name + ": " + value).c_str());
            if (!next)
                throw std::runtime_error("curl_slist_append failed");
            // Appending to a non-empty list returns the same head, so reset() alone would free the
            // list it is about to keep; ownership is given up first.
            list.release();
            list.reset(next);
        }
        if (!has_user_agent)
            check(curl_easy_setopt(c, CURLOPT_USERAGENT, (std::string("Tarvex/") + VERSION).c_str()),
                  "user agent");

        // Declared outside the POST branch because curl keeps only a pointer to the body; both
        // strings must live until curl_easy_perform returns.
        std::string body;
        std::string response;
        check(curl_easy_setopt(c, CURLOPT_URL, url.c_str()), "url");
        check(curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get()), "headers");
        // Keeps curl from using signals for time-outs, which would not suit a program with several
        // threads.
        check(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L), "nosignal");
        // 10 s for the whole exchange: a peer that trickles a byte now and
        // then holds the calling thread no longer than a silent one.
        check(curl_easy_setopt(c, CURLOPT_TIMEOUT, kTimeoutSeconds), "timeout");
        // This stops an answer whose announced length is too large; append_body catches one that
        // announces no length.
        check(curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswerBytes)),
              "max answer size");
        check(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L), "no redirects");
        ConnectCheck connect_check{&targets};
        check(curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_allowed_socket), "socket function");
        check(curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &connect_check), "socket data");
        check(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L), "verify peer");
        // 2 demands that the certificate name the host being contacted.
        check(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L), "verify host");
        check(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https"), "protocols");
        // A status of 400 or more becomes a curl error, so the body of an error page never reaches
        // the parser.
        check(curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L), "fail on error");
        check(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body), "write function");
        check(curl_easy_setopt(c, CURLOPT_WRITEDATA, &response), "write data");
        if (has_body) {
            // Invalid UTF-8 in a string is replaced by U+FFFD; the default handler would throw and
            // the request would not be sent.
            body = form_body ? form_encode(data)
                             : data.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
            check(curl_easy_setopt(c, CURLOPT_POST, 1L), "post");
            check(curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str()), "body");
            check(curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())),
                  "body size");
        } else if (std::string_view(method) != "GET") {
            // Changes only the method word; curl otherwise treats the request like a GET.
            check(curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method), "method");
        }
        const CURLcode performed = curl_easy_perform(c);
        // A refusal counts only when the transfer failed as well, since curl may have succeeded
        // with another address of the host. It is tested first because curl's own message would
        // speak merely of a failed connection.
        if (connect_check.refused && performed != CURLE_OK)
            throw std::runtime_error("the target address is not one this program may connect to");
        if (performed == CURLE_WRITE_ERROR || performed == CURLE_FILESIZE_EXCEEDED)
            throw std::runtime_error("the answer is larger than " + std::to_string(kMaxAnswerBytes) +
                                     " bytes");
        check(performed, method);

        // The JSON parser checks that every text is valid UTF-8.
        nlohmann::ordered_json parsed = parse_json_or_discarded(response);
        if (parsed.is_discarded())
            throw std::runtime_error("the reply is not JSON");
        if (IS_DEBUG && std::string_view(method) == "GET")
            std::cout << response << std::endl;
        return parsed;
    } catch (const std::exception& e) {
        // Prints `base_url` and not `url`, so the query values stay out of this message.
        std::cerr << "Request failed: " << method << " " << base_url << ": " << e.what() << std::endl;
        return nullptr;
    }
}

// An empty user agent is left out, and send_request then supplies its default; without a caller
// the map is empty.
HttpHeaders caller_headers(const std::optional<CloudCaller>& caller) {
    HttpHeaders headers;
    if (caller) {
        if (!caller->token.empty())
            headers["Authorization"] = "Bearer " + caller->token;
        if (!caller->user_agent.empty())
            headers["User-Agent"] = caller->user_agent;
    }
    return headers;
}

}  // namespace

// Pairs keep their insertion order: {"b":1,"a":null} gives "b=1&a=". Data that is not an object,
// such as the default null, gives an empty string.
std::string form_encode(const nlohmann::ordered_json& data) {
    std::string out;
    if (!data.is_object())
        return out;
    for (const auto& [key, value] : data.items()) {
        if (!out.empty())
            out += '&';
        out += plus_encode(key) + "=" + plus_encode(query_value(value));
    }
    return out;
}

// The one public request function that lets its caller choose the allowed addresses; the others
// pass a default TargetAddresses.
nlohmann::ordered_json send_get_request(const std::string& url, const nlohmann::ordered_json& data,
                                        const HttpHeaders& headers, const TargetAddresses& targets) {
    return send_request("GET", url, data, headers, targets);
}

nlohmann::ordered_json send_post_request(const std::string& url, const nlohmann::ordered_json& data,
                                         const HttpHeaders& headers) {
    return send_request("POST", url, data, headers, TargetAddresses());
}

nlohmann::ordered_json send_form_post_request(const std::string& url, const nlohmann::ordered_json& data,
                                              const HttpHeaders& headers) {
    return send_request("POST", url, data, headers, TargetAddresses(), true);
}

nlohmann::ordered_json send_delete_request(const std::string& url, const nlohmann::ordered_json& data,
                                           const HttpHeaders& headers) {
    return send_request("DELETE", url, data, headers, TargetAddresses());
}

// The parts are joined as they are, so `path` has to bring its own leading slash and any escaping
// it needs.
nlohmann::ordered_json callServerApiPost(const std::string& path, const nlohmann::ordered_json& params,
                                         const std::optional<CloudCaller>& caller) {
    return send_post_request(TARVEX_HOST + API_ROOT + path, params, caller_headers(caller));
}

nlohmann::ordered_json callServerApiDelete(const std::string& path, const nlohmann::ordered_json& params,
                                           const std::optional<CloudCaller>& caller) {
    return send_delete_request(TARVEX_HOST + API_ROOT + path, params, caller_headers(caller));
}

}  // namespace tarvex
