#include <cctype>

#include "tools/tools.h"

namespace tarvex {
namespace {

bool is_host_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
}

bool is_ipv6_char(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
}

}  // namespace

bool is_plain_origin(std::string_view text) {
    std::string_view rest;
    if (text.starts_with("http://"))
        rest = text.substr(7);
    else if (text.starts_with("https://"))
        rest = text.substr(8);
    else
        return false;
    if (rest.empty() || rest.size() > 255)
        return false;
    std::size_t i = 0;
    if (rest[0] == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos || close < 3)
            return false;
        for (i = 1; i < close; ++i)
            if (!is_ipv6_char(rest[i]))
                return false;
        i = close + 1;
    } else {
        while (i < rest.size() && is_host_char(rest[i]))
            ++i;
        if (i == 0 || rest[0] == '.' || rest[0] == '-')
            return false;
    }
    if (i == rest.size())
        return true;
    if (rest[i] != ':' || i + 1 == rest.size() || rest.size() - i - 1 > 5)
        return false;
    unsigned port = 0;
    for (++i; i < rest.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(rest[i])))
            return false;
        port = port * 10 + static_cast<unsigned>(rest[i] - '0');
    }
    return port > 0 && port <= 65535;
}

}  // namespace tarvex
