// Private key text as a user pastes or stores it, through the key kind's
// recognition and libssh's loader.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz_environment.h"
#include "sshutils/ssh_key.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tarvex::fuzz::FuzzEnvironment::get();
    try {
        tarvex::SshKey key =
            tarvex::get_ssh_key_from_data(std::string(reinterpret_cast<const char*>(data), size));
        (void)key.type_name();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
