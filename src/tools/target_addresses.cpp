/*
 * Decides whether a connection's peer address is permitted, first bringing socket addresses into
 * NetworkRange's 16-byte form so that one rule judges both families.
 */
#include "tools/target_addresses.h"

#include <netinet/in.h>

#include <cstring>

namespace tarvex {

TargetAddresses TargetAddresses::public_and(std::vector<NetworkRange> allowed) {
    TargetAddresses out;
    out.public_only_ = true;
    out.allowed_ = std::move(allowed);
    return out;
}

bool TargetAddresses::allows(const NetworkRange::Bytes& address) const {
    // The allowed ranges matter only for internal addresses; with an empty list those are all
    // refused.
    if (!public_only_ || !NetworkRange::is_internal(address))
        return true;
    for (const NetworkRange& range : allowed_)
        if (range.contains(address))
            return true;
    return false;
}

bool TargetAddresses::allows(const sockaddr* address) const {
    NetworkRange::Bytes bytes{};
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        // Must match the mapped form NetworkRange builds, or IPv4 ranges would never match.
        bytes[10] = bytes[11] = 0xff;
        std::memcpy(&bytes[12], &v4->sin_addr, 4);
    } else if (address->sa_family == AF_INET6) {
        std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
    } else {
        // Refused even when every IP address is permitted.
        return false;
    }
    return allows(bytes);
}

}  // namespace tarvex
