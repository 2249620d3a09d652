/*
 * Both counting helpers key one shared store by address plus path, and in debug mode return before
 * touching it.
 */
#include "server/request_rate_store.h"

#include "consts/consts.h"

namespace tarvex {

KVStore& request_rate_store() {
    // Built on the first call; C++ makes that initialization thread-safe.
    static KVStore store;
    return store;
}

bool count_failed_request(const std::string& address, const std::string& path) {
    return !IS_DEBUG && !rate_limit(request_rate_store(), address + path);
}

bool failures_exhausted(const std::string& address, const std::string& path) {
    return !IS_DEBUG && !request_rate_store().allows(address + path);
}

}  // namespace tarvex
