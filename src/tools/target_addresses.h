#pragma once

#include <sys/socket.h>

#include <vector>

#include "tools/network_range.h"

namespace tarvex {

// The peer addresses an outbound request may connect to. Checked on the
// address each connection is opened to (after name resolution), so a name
// that resolves to an internal address later is refused as well.
//
// Threads: a value, read-only once made; any thread.
class TargetAddresses {
  public:
    // Every address (the default: targets the operator or the program chose).
    TargetAddresses() = default;
    // Public addresses, and internal ones only within `allowed`.
    static TargetAddresses public_and(std::vector<NetworkRange> allowed);

    bool allows(const NetworkRange::Bytes& address) const;
    // False for anything but an IPv4 or IPv6 address.
    bool allows(const sockaddr* address) const;

  private:
    bool public_only_ = false;
    std::vector<NetworkRange> allowed_;
};

}  // namespace tarvex
