// A server record from team data (address, username, port, credentials,
// start-up tasks) turned into its connection string, and the connection
// string parsed back. The input is the record's JSON text, or a connection
// string when it does not parse as a record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "apis/server_entry.h"
#include "fuzz_environment.h"
#include "sshutils/ssh_connect.h"
#include "tools/json_text.h"

namespace {

void parse_connection(const std::string& text) {
    try {
        const tarvex::SshAddress address = tarvex::parse_ssh_connection_string(text);
        if (address.port < 1 || address.port > 65535)
            std::abort();  // a port no socket can use got through
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tarvex::fuzz::FuzzEnvironment::get();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const tarvex::Json record = tarvex::parse_json_or_discarded(text);
    if (record.is_discarded() || !record.is_object()) {
        parse_connection(text);
        return 0;
    }
    try {
        const tarvex::ServerLogin login = tarvex::server_login(record);
        parse_connection(login.connection);
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    return 0;
}
