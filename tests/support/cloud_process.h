#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/peer_process.h"
#include "support/smtp_sink.h"
#include "support/temp_dir.h"

namespace tarvex::test {

// The built tarvex-cloud run as a child process on a free loopback port with
// its own data folder; SIGTERM and a wait on destruction. Create and destroy
// on one thread.
class CloudProcess {
  public:
    // `host_keys`: a JSON object written as <data>/tbhs.json; `providers`,
    // when not empty, as <data>/oauth.json.
    CloudProcess(const std::string& database, const std::vector<std::string>& extra_args,
                 const std::string& host_keys = "{}", const std::string& providers = "");

    CloudProcess(const CloudProcess&) = delete;
    CloudProcess& operator=(const CloudProcess&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(process_.port()); }
    const std::filesystem::path& data_dir() const { return data_; }
    pid_t pid() const { return process_.pid(); }

    // A new account made through the e-mail sign-in page as a backend at
    // `origin` (whose key, `origin_key`, is in the service's host keys) and
    // its browser make it; the account's session token. Its own team gives
    // it every right. A service that mails (`mail`: its SMTP server) asks
    // for the code that it sent to the address. Throws std::runtime_error
    // when a step fails.
    std::string sign_up(const std::string& origin, const std::string& origin_key, const std::string& email,
                        const std::string& password, SmtpSink* mail = nullptr) const;

  private:
    std::unique_ptr<TempDir> dir_;
    std::filesystem::path data_;
    PeerProcess process_;
};

}  // namespace tarvex::test
