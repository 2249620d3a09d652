#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarvex::test {

// The cloud account service stand-in (support/cloud_standin.py) run as a child
// process on 127.0.0.1, with small wrappers for its control API under
// "/__standin". Point TARVEX_HOST (or the client's base URL) at base_url(); the
// service's endpoints are under base_url() + "/txapi".
//
// Threads: construct and destroy on a thread that outlives the object (the
// test's main thread): the child is killed when the creating thread ends, so
// that a crashed test program leaves no stand-in behind. Every other method
// may be called from any thread, also concurrently; each call is its own
// HTTP exchange.
class CloudStandinProcess {
  public:
    struct Reply {
        long status = 0;
        std::string body;
        nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(body); }
    };

    // Starts the stand-in and waits until it listens; throws std::runtime_error
    // when it cannot start in time.
    explicit CloudStandinProcess(std::chrono::milliseconds start_timeout = std::chrono::seconds(20));
    // Stops the child with SIGTERM (SIGKILL if it lingers) and reaps it.
    ~CloudStandinProcess();

    CloudStandinProcess(const CloudStandinProcess&) = delete;
    CloudStandinProcess& operator=(const CloudStandinProcess&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // "http://127.0.0.1:<port>", the value for TARVEX_HOST.
    std::string base_url() const;

    // One HTTP request to the stand-in: `target` is a path with optional
    // query; `body` is sent as is (none when empty).
    Reply request(std::string_view method, std::string_view target, std::string_view body = {},
                  const std::map<std::string, std::string>& headers = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    // A control command ("session", "rule", ...); throws std::runtime_error
    // unless the stand-in accepts it. Returns its JSON answer.
    nlohmann::ordered_json control(
        std::string_view method, std::string_view command,
        const nlohmann::ordered_json& body = nlohmann::ordered_json::object()) const;

    void reset() const;
    void set_session(std::string_view token, const nlohmann::ordered_json& session) const;
    // `rule` holds "endpoint", "mode" and the mode's options (see the script).
    void add_rule(const nlohmann::ordered_json& rule) const;
    void reply(std::string_view endpoint, const nlohmann::ordered_json& body) const;
    void refuse(std::string_view endpoint, std::string_view text) const;
    void fail(std::string_view endpoint, int status, const nlohmann::ordered_json& body) const;
    void hang(std::string_view endpoint, double seconds = 60) const;

    // The recorded requests (oldest first), all or those to one endpoint.
    nlohmann::ordered_json requests(std::string_view endpoint = {}) const;
    // Waits until `count` requests to `endpoint` have arrived; throws
    // std::runtime_error if they have not after `timeout`.
    nlohmann::ordered_json wait_for_requests(
        std::string_view endpoint, int count,
        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  private:
    void stop() noexcept;

    pid_t pid_ = -1;
    int port_ = 0;
    std::string temp_dir_;
};

}  // namespace tarvex::test
