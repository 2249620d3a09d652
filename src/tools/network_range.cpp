/*
 * Turns IP addresses and networks into one 16-byte form and tests membership by comparing leading
 * bits. IPv4 sits behind ::ffff:, so its prefix lengths grow by 96 and one comparison serves both
 * families. The internal-address check uses the same parser and comparison over a fixed table
 * built on first use.
 */
#include "tools/network_range.h"

#include <arpa/inet.h>

#include <charconv>

namespace tarvex {
namespace {

constexpr int kMappedPrefix = 96;  // ::ffff:a.b.c.d

NetworkRange::Bytes mapped_v4(const in_addr& v4) {
    NetworkRange::Bytes out{};
    out[10] = 0xff;
    out[11] = 0xff;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&v4.s_addr);
    for (int i = 0; i < 4; ++i)
        out[12 + i] = bytes[i];
    return out;
}

bool starts_with(const NetworkRange::Bytes& address, const NetworkRange::Bytes& network, int prefix) {
    for (int bit = 0; bit < prefix; bit += 8) {
        const int bits = std::min(8, prefix - bit);
        const auto mask = static_cast<std::uint8_t>(0xff << (8 - bits));
        if ((address[bit / 8] & mask) != (network[bit / 8] & mask))
            return false;
    }
    return true;
}

}  // namespace

std::optional<NetworkRange::Bytes> NetworkRange::address_bytes(std::string_view text) {
    const std::string copy(text);
    in_addr v4{};
    if (::inet_pton(AF_INET, copy.c_str(), &v4) == 1)
        return mapped_v4(v4);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, copy.c_str(), &v6) == 1) {
        Bytes out{};
        for (int i = 0; i < 16; ++i)
            out[i] = v6.s6_addr[i];
        return out;
    }
    return std::nullopt;
}

std::optional<NetworkRange> NetworkRange::parse(std::string_view text) {
    const std::size_t slash = text.find('/');
    const std::optional<Bytes> address = address_bytes(text.substr(0, slash));
    if (!address)
        return std::nullopt;
    const bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
    int prefix = v4 ? 32 : 128;
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
        // from_chars takes a minus sign and stops at the first non-digit, hence the range and end
        // checks: "/-1" and "/8x" are refused.
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || prefix < 0 ||
            prefix > (v4 ? 32 : 128))
            return std::nullopt;
    }
    return NetworkRange(*address, v4 ? prefix + kMappedPrefix : prefix);
}

bool NetworkRange::contains(const Bytes& address) const {
    return starts_with(address, network_, prefix_);
}

bool NetworkRange::is_internal(const Bytes& address) {
    static const NetworkRange kInternal[] = {
        *parse("0.0.0.0/8"),     *parse("10.0.0.0/8"),      *parse("100.64.0.0/10"),
        *parse("127.0.0.0/8"),   *parse("169.254.0.0/16"),  *parse("172.16.0.0/12"),
        *parse("192.0.0.0/24"),  *parse("192.0.2.0/24"),    *parse("192.168.0.0/16"),
        *parse("198.18.0.0/15"), *parse("198.51.100.0/24"), *parse("203.0.113.0/24"),
        *parse("224.0.0.0/3"),  // multicast, reserved and broadcast
        *parse("::/127"),        *parse("fc00::/7"),        *parse("fe80::/10"),
        *parse("ff00::/8"),      *parse("2001:db8::/32"),
    };
    // Addresses that carry an IPv4 address reach that one.
    static const NetworkRange kNat64 = *parse("64:ff9b::/96");
    if (kNat64.contains(address)) {
        Bytes v4 = mapped_v4(in_addr{});
        for (int i = 12; i < 16; ++i)
            v4[i] = address[i];
        return is_internal(v4);
    }
    for (const NetworkRange& range : kInternal)
        if (range.contains(address))
            return true;
    return false;
}

}  // namespace tarvex
