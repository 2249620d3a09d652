#pragma once

#include <algorithm>
#include <string>

namespace tarvex {

// The first (key, value) entry of `entries` under `key`, or end(): the
// connection registries keep their clients as pairs, in insertion order.
template <class Entries>
auto find_by_key(Entries& entries, const std::string& key) {
    return std::ranges::find(entries, key, &Entries::value_type::first);
}

}  // namespace tarvex
