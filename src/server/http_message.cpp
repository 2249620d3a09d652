/*
 * Holds the text handling that the routes share: header lookup without regard to case, ready-made
 * replies, and the decoding of paths and queries. Query parsing splits the raw text first and
 * decodes each part afterwards, so an escaped separator stays inside its value. Decoding never
 * fails; what is not a valid escape passes through unchanged.
 */
#include "server/http_message.h"

#include <algorithm>
#include <cctype>

#include "tools/tools.h"

namespace tarvex {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // std::tolower is undefined for negative values, which a plain char above 127 can be,
        // hence the casts.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string HttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name))
            return value;
    }
    return {};
}

bool HttpRequest::has_header(std::string_view name) const {
    for (const auto& entry : headers) {
        if (iequals(entry.first, name))
            return true;
    }
    return false;
}

// Replaces the first header of that name, keeping its position and spelling, so setting a header
// again does not duplicate it. A header that must appear twice has to be appended to the list
// directly.
void HttpReply::set_header(std::string name, std::string value) {
    for (auto& entry : headers) {
        if (iequals(entry.first, name)) {
            entry.second = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::move(name), std::move(value));
}

std::string HttpReply::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name))
            return value;
    }
    return {};
}

HttpReply HttpReply::text(int status, std::string body, std::string content_type) {
    HttpReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.set_header("Content-Type", std::move(content_type));
    return reply;
}

HttpReply HttpReply::json(const std::string& json_text) {
    return text(200, json_text, "application/json");
}

HttpReply HttpReply::redirect(const HttpRequest& request, std::string location) {
    HttpReply reply;
    reply.status = request.version >= 11 ? 303 : 302;
    reply.set_header("Location", std::move(location));
    return reply;
}

// Decodes in one pass, so "%2541" becomes "%41" and is not decoded again. The result may hold any
// byte, including NUL from "%00", which HttpRoutes::handle refuses.
std::string percent_decode_path(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // For "%2F" this is 2 * 16 + 15 = 47, the code of "/".
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// The parts are views into the caller's text, which must outlive them. There is always at least
// one part, and a trailing separator yields an empty last one.
std::vector<std::string_view> split_text(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        const std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix(at + 1);
    }
}

std::string form_part_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            // A literal plus sign therefore has to arrive as "%2B".
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> params;
    for (std::string_view pair : split_text(query, '&')) {
        if (pair.empty())
            continue;
        // A name without "=" counts as present with an empty value; in "a=b=c" the value is "b=c".
        const std::size_t eq = pair.find('=');
        std::string name = form_part_decode(pair.substr(0, eq));
        std::string value =
            eq == std::string_view::npos ? std::string() : form_part_decode(pair.substr(eq + 1));
        // A repeated name keeps its first position but takes the new value: "a=1&b=2&a=3" gives a:
        // "3", then b: "2".
        auto same =
            std::find_if(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
        if (same != params.end())
            same->second = std::move(value);
        else
            params.emplace_back(std::move(name), std::move(value));
    }
    return params;
}

std::string query_value(const HttpRequest& request, std::string_view name) {
    for (auto& [key, value] : parse_query(request.query)) {
        if (key == name)
            return value;
    }
    return {};
}

// The name and value are inserted without escaping, so the caller must pass text that is valid in
// a cookie.
std::string cookie_header_value(const std::string& name, const std::string& value) {
    return name + "=" + value + "; Path=/; HttpOnly; SameSite=Lax";
}

}  // namespace tarvex
