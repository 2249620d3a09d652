#pragma once

#include "sshutils/ssh_client.h"
#include "sshutils/ssh_connect.h"
#include "support/sshd_fixture.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace tarvex::test {

// Makes every login of `server` with the Ed25519 key run `command` (an
// authorized_keys command=, quoted for it by the caller) instead of what the
// client asked for, and connects a client of type T with that key. The test's
// thread only.
template <class T>
std::shared_ptr<T> connect_with_forced_command(const SshdFixture& server, const std::string& command) {
    const std::string key = server.key_path(KeyKind::kEd25519).string();
    FILE* pipe = popen(("ssh-keygen -y -f " + key).c_str(), "r");
    if (!pipe)
        throw std::runtime_error("ssh-keygen did not start");
    char line[4096] = {};
    const bool read = fgets(line, sizeof line, pipe) != nullptr;
    pclose(pipe);
    if (!read)
        throw std::runtime_error("ssh-keygen gave no public key");
    std::ofstream(server.authorized_keys_path()) << "command=\"" << command << "\" " << line;
    return SSHClient::create<T>(create_ssh_string(server.host(), server.user(), server.port()), std::nullopt,
                                key);
}

}  // namespace tarvex::test
