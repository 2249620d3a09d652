#pragma once

#include <set>
#include <string>

#include "support/peer_process.h"
#include "support/temp_dir.h"

namespace tarvex::test {

// A real SMTP server on loopback (Debian's python3-aiosmtpd) that keeps each
// message as a file. Use on one thread.
class SmtpSink {
  public:
    // False when python3-aiosmtpd is missing (scripts/install-test-deps).
    static bool available();

    SmtpSink();

    std::string url() const { return "smtp://127.0.0.1:" + std::to_string(peer_.port()); }

    // The next message to `email` not handed out before, waiting up to 20 s;
    // empty when none came.
    std::string next_message_to(const std::string& email);
    // The confirmation code ("ABCD-EFGH") of the next message to `email`.
    std::string code_for(const std::string& email);

  private:
    TempDir dir_;
    PeerProcess peer_;
    std::set<std::string> handed_out_;  // file names
};

}  // namespace tarvex::test
