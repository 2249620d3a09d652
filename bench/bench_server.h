#pragma once

#include "support/sshd_fixture.h"
#include "support/temp_home.h"

#include <cstdlib>
#include <string>

namespace tarvex::bench {

// Runs `run(host, port, user, password)` against the server named by a
// benchmark's four arguments, or against an sshd of its own without them;
// either way in a temporary HOME. Gives what `run` gives.
template <class Run>
int run_on_server(int argc, char** argv, Run run) {
    tarvex::test::TempHome home;
    if (argc == 5)
        return run(argv[1], std::atoi(argv[2]), argv[3], argv[4]);
    tarvex::test::SshdFixture server;
    return run(server.host(), server.port(), server.user(), server.password());
}

}  // namespace tarvex::bench
