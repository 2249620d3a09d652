#include "server/http_message.h"

#include <cctype>

namespace tarvex {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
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

std::string percent_decode_path(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex(text[i + 1]);
            int lo = hex(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string cookie_header_value(const std::string& name, const std::string& value) {
    return name + "=" + value + "; Path=/; HttpOnly; SameSite=Lax";
}

}  // namespace tarvex
