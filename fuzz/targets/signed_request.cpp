// The query of a signed web-host request (nonce, ts, sig and the route's own
// parameters) through the signature check, with the web host's key set.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_environment.h"
#include "server/signature_checker.h"

namespace {

constexpr long long kNow = 1'800'000'000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tarvex::fuzz::FuzzEnvironment::get();
    static tarvex::KeyTable keys;
    static bool configured = false;
    if (!configured) {
        keys.set_webhost_config(
            "k3yK3yk3yK3yk3yK3yk3yK3yk3yK3yk3yK3yk3yK3yk3yK3yk3yK3yk3yK3y@http://127.0.0.1:19790");
        configured = true;
    }
    // Fresh stores each time, so that no input depends on the ones before.
    tarvex::KVStore rate_store([] { return 0.0; });
    tarvex::NonceStore nonces(16);
    const tarvex::SignatureChecker checker(keys, rate_store, nonces, [] { return kNow; });

    tarvex::HttpRequest request;
    request.method = "GET";
    request.path = "/callback/webhost";
    request.query = std::string(reinterpret_cast<const char*>(data), size);
    request.target = request.path + "?" + request.query;
    request.peer_address = "127.0.0.1";
    (void)checker.check(request, "127.0.0.1", (size & 1) != 0);
    return 0;
}
