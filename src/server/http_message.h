#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/unique_fd.h"

namespace tarvex {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One HTTP request as the routes see it, independent of the socket library so
// that the routes can be tested without sockets.
struct HttpRequest {
    std::string method;     // upper case, as sent
    std::string target;     // as sent, with the query
    std::string path;       // the target's path, percent-decoded
    std::string query;      // the target's query, without "?"
    unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
    HeaderList headers;
    std::string body;
    std::string peer_address;  // the connection's remote address

    // The first header of that name (case-insensitive); empty when absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
};

// An open file whose bytes [offset, offset + length) follow the headers.
struct FileRange {
    UniqueFd fd;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// One answer. Content-Length is set by the connection from `body` or `file`.
struct HttpReply {
    int status = 200;
    HeaderList headers;
    std::string body;
    std::optional<FileRange> file;

    void set_header(std::string name, std::string value);
    std::string header(std::string_view name) const;

    static HttpReply text(int status, std::string body,
                          std::string content_type = "text/plain; charset=UTF-8");
    static HttpReply json(const std::string& json_text);
    // 303 See Other to `location`; 302 Found for an HTTP/1.0 client.
    static HttpReply redirect(const HttpRequest& request, std::string location);
};

bool iequals(std::string_view a, std::string_view b);

// "%41b+c" -> "Ab+c": percent-decoding of a URL path (a "+" stays).
// Malformed escapes are kept as they stand.
std::string percent_decode_path(std::string_view text);

// "a+b%21" -> "a b!": form-decoding of one name or value of a query or a
// form body. Malformed escapes are kept as they stand.
std::string form_part_decode(std::string_view text);

// "a,b,,c" split at ',' -> {"a", "b", "", "c"}; an empty text gives {""}.
std::vector<std::string_view> split_text(std::string_view text, char separator);

// The parameters of a URL query ("a=1&b=x+y" -> a: "1", b: "x y"),
// form-decoded; a name given twice keeps its last value.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);
// The value of one query parameter; empty when absent.
std::string query_value(const HttpRequest& request, std::string_view name);

// A Set-Cookie value for a cookie of this server: path "/", HttpOnly,
// SameSite=Lax.
std::string cookie_header_value(const std::string& name, const std::string& value);

}  // namespace tarvex
