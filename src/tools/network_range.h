#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex {

// An IP network written as "10.0.0.0/8", "::1" or "fd00::/8" (a bare
// address is the network of that address alone). IPv4 is kept in the
// IPv4-mapped IPv6 form, so one range holds either family.
//
// Threads: a value; any thread.
class NetworkRange {
  public:
    using Bytes = std::array<std::uint8_t, 16>;

    // Nothing for text that is not an address with an optional prefix length.
    static std::optional<NetworkRange> parse(std::string_view text);

    bool contains(const Bytes& address) const;

    // The address in the 16-byte form above; nothing when it is no IP address.
    static std::optional<Bytes> address_bytes(std::string_view text);

    // Loopback, private, link-local, shared (carrier NAT), multicast,
    // reserved and documentation addresses, and those that embed one
    // (IPv4-mapped, NAT64): every address that is no host on the internet.
    static bool is_internal(const Bytes& address);

  private:
    NetworkRange(const Bytes& network, int prefix) : network_(network), prefix_(prefix) {}

    Bytes network_{};
    int prefix_ = 0;  // leading bits that must match, 0..128
};

}  // namespace tarvex
