#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tarvex::test {

// One HTTP exchange as the tests see it.
struct HttpResult {
    long status = 0;
    std::string body;
    std::string location;
    std::string set_cookie;
};

// A request over real HTTP (libcurl), no redirects followed.
HttpResult http_call(const std::string& method, const std::string& url, const std::string& body = "",
                     const std::vector<std::string>& headers = {});

// The built tarvex-cloud run as a child process on a free loopback port with
// its own data folder; SIGTERM and a wait on destruction. Create and destroy
// on one thread.
class CloudProcess {
  public:
    // `host_keys`: a JSON object written as <data>/tbhs.json.
    CloudProcess(const std::string& database, const std::vector<std::string>& extra_args,
                 const std::string& host_keys = "{}");
    ~CloudProcess();

    CloudProcess(const CloudProcess&) = delete;
    CloudProcess& operator=(const CloudProcess&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    const std::filesystem::path& data_dir() const { return data_; }

  private:
    std::unique_ptr<TempDir> dir_;
    std::filesystem::path data_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// A small peer program (an SMTP server, a web host's stand-in) run as a
// child on a free loopback port: every "{port}" in `argv` becomes that port.
// Ready once the port accepts; SIGTERM and a wait on destruction. Create and
// destroy on one thread.
class PeerProcess {
  public:
    explicit PeerProcess(std::vector<std::string> argv);
    ~PeerProcess();

    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    int port() const { return port_; }

  private:
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace tarvex::test
