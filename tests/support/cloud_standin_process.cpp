/*
 * Forks a Python HTTP server on a loopback port, learns the port from a file in a private
 * temporary folder, and turns each call of a test into one HTTP exchange with it. Every exchange
 * goes through request(), which owns all use of curl. The rule wrappers pass through add_rule()
 * and control() to get there, while wait_for_requests() calls request() itself because it needs
 * its own time limit. Once the constructor has returned, the other methods only read the members,
 * until stop() ends the child and removes the folder.
 */
#include "support/cloud_standin_process.h"

#include <curl/curl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tarvex::test {

namespace {

// Debian's interpreter: the one on PATH may be another build.
constexpr const char* kPython = "/usr/bin/python3";
constexpr auto kStopGrace = std::chrono::seconds(5);

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlHeaders = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// curl may call this several times for one body, so each piece is appended. Returning anything but
// the full byte count would make curl abort the transfer.
size_t append_to_string(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// Escapes a query value but leaves '/' as it is, which a query may contain: "/a b" becomes
// "/a%20b", as a space is 0x20. Bytes are taken as unsigned because a negative char would be
// invalid for isalnum and would index outside kHex.
std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Reaps `pid` if it has ended; true when it is gone (also when it was already
// reaped elsewhere).
bool reaped(pid_t pid, int* status) {
    // WNOHANG gives 0 while the child still runs, which counts as not gone. On ECHILD the status
    // keeps the value the caller gave it.
    const pid_t r = waitpid(pid, status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
}

}  // namespace

CloudStandinProcess::CloudStandinProcess(std::chrono::milliseconds start_timeout) {
    std::string pattern = (std::filesystem::temp_directory_path() / "cloud-standin-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs a writable,
    // null-terminated copy.
    std::vector<char> dir(pattern.begin(), pattern.end());
    dir.push_back('\0');
    if (!mkdtemp(dir.data()))
        throw std::runtime_error("mkdtemp failed for the cloud stand-in");
    temp_dir_ = dir.data();
    const std::string port_file = temp_dir_ + "/port";

    // Everything the child needs is built before fork(): between fork and exec
    // only async-signal-safe calls are allowed, as other threads may hold locks.
    std::vector<std::string> args = {
        kPython,  std::string(TARVEX_TEST_SUPPORT_DIR) + "/cloud_standin.py", "--port", "0", "--port-file",
        port_file};
    // These pointers lead into the strings of `args`, which must not be changed or moved before
    // execv.
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    const pid_t parent = getpid();

    pid_ = fork();
    // A constructor that throws gets no destructor call, so the folder is removed here by hand.
    if (pid_ < 0) {
        std::error_code ec;
        std::filesystem::remove_all(temp_dir_, ec);
        throw std::runtime_error("fork failed for the cloud stand-in");
    }
    if (pid_ == 0) {
        // The setting survives execv of an ordinary program, so it covers the interpreter as well.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before prctl took effect.
        if (getppid() != parent)
            _exit(127);
        // A mask blocked by the forking thread would survive exec and make
        // the stand-in deaf to SIGTERM.
        sigprocmask(SIG_SETMASK, &no_signals, nullptr);
        execv(kPython, argv.data());
        // _exit skips exit handlers and stdio buffers copied from the parent. If execv fails, the
        // parent reads exit code 127 as wait status 127 * 256 = 32512.
        _exit(127);
    }

    try {
        // With a start_timeout of zero or less the loop never runs and the constructor throws.
        const auto deadline = std::chrono::steady_clock::now() + start_timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (reaped(pid_, &status)) {
                // The pid is free for reuse once reaped, so it is forgotten before stop() could
                // signal a stranger.
                pid_ = -1;
                throw std::runtime_error("the cloud stand-in exited at start (wait status " +
                                         std::to_string(status) + ")");
            }
            // The script renames a complete file into place, so any content is whole.
            std::ifstream in(port_file);
            // A file that does not exist yet fails the extraction and leads to another poll.
            if (int port = 0; in >> port && port > 0) {
                port_ = port;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        throw std::runtime_error("the cloud stand-in did not start listening in time");
    } catch (...) {
        // Ends a child that is still running and removes the folder, which the destructor will not
        // do for an unfinished object.
        stop();
        throw;
    }
}

CloudStandinProcess::~CloudStandinProcess() {
    stop();
}

// May run repeatedly: pid_ and temp_dir_ tell what is left to do. The child is ended before its
// folder is removed, so that it cannot write there during the removal.
void CloudStandinProcess::stop() noexcept {
    // The check matters beyond saving work: kill() with -1 signals every process that the caller
    // may signal.
    if (pid_ > 0) {
        int status = 0;
        kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
        bool gone = false;
        while (!(gone = reaped(pid_, &status)) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!gone) {
            kill(pid_, SIGKILL);
            // SIGKILL cannot be caught, so a blocking wait is enough here, and it leaves no
            // zombie.
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    if (!temp_dir_.empty()) {
        // With an error code the removal reports failure without throwing, which would end the
        // program in a noexcept function.
        std::error_code ec;
        std::filesystem::remove_all(temp_dir_, ec);
        temp_dir_.clear();
    }
}

std::string CloudStandinProcess::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

// Throws only when the exchange itself fails; a reply with any HTTP status is returned for the
// caller to judge. Each call has its own curl handle, so concurrent calls share no transfer state.
CloudStandinProcess::Reply CloudStandinProcess::request(std::string_view method, std::string_view target,
                                                        std::string_view body,
                                                        const std::map<std::string, std::string>& headers,
                                                        std::chrono::milliseconds timeout) const {
    CurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl)
        throw std::runtime_error("curl_easy_init failed");
    const std::string url = base_url() + std::string(target);
    const std::string verb(method);
    Reply reply;
    // An empty Expect keeps curl from pausing for "100 Continue" on big bodies.
    std::vector<std::string> lines = {"Expect:"};
    for (const auto& [name, value] : headers)
        lines.push_back(name + ": " + value);
    CurlHeaders list(nullptr, &curl_slist_free_all);
    for (const std::string& line : lines) {
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        // A failed append leaves the old list intact, and `list` still frees it.
        if (!grown)
            throw std::runtime_error("curl_slist_append failed");
        list.release();  // `grown` is the same list, now one longer
        list.reset(grown);
    }
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // This changes only the verb that is sent; setting POSTFIELDS below is what makes curl send a
    // body.
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, verb.c_str());
    // A proxy from the environment must not see loopback traffic.
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    // Keeps curl from using signals for its timeouts, which does not suit a program with several
    // threads.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &append_to_string);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
    if (!body.empty()) {
        // curl keeps this pointer without copying, so `body` must live until the transfer ends.
        // The explicit size allows zero bytes and a view without a terminator.
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    if (const CURLcode rc = curl_easy_perform(curl.get()); rc != CURLE_OK) {
        throw std::runtime_error(verb + " " + url + ": " + curl_easy_strerror(rc));
    }
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

nlohmann::ordered_json CloudStandinProcess::control(std::string_view method, std::string_view command,
                                                    const nlohmann::ordered_json& body) const {
    const bool has_body = method == "POST";
    // For reset() the default body is an empty object, sent as "{}"; a body given with another
    // verb than POST is ignored.
    const Reply reply = request(method, "/__standin/" + std::string(command), has_body ? body.dump() : "",
                                {{"Content-Type", "application/json"}});
    if (reply.status != 200) {
        throw std::runtime_error("cloud stand-in refused " + std::string(command) + ": " + reply.body);
    }
    return reply.body.empty() ? nlohmann::ordered_json::object() : reply.json();
}

void CloudStandinProcess::reset() const {
    control("POST", "reset");
}

void CloudStandinProcess::set_session(std::string_view token, const nlohmann::ordered_json& session) const {
    // A braced list of pairs that each start with a string becomes a JSON object, not an array.
    control("POST", "session", {{"token", token}, {"session", session}});
}

void CloudStandinProcess::add_rule(const nlohmann::ordered_json& rule) const {
    control("POST", "rule", rule);
}

void CloudStandinProcess::reply(std::string_view endpoint, const nlohmann::ordered_json& body) const {
    add_rule({{"endpoint", endpoint}, {"mode", "reply"}, {"body", body}});
}

// For example, refuse("x", "no") posts {"endpoint":"x","mode":"refuse","text":"no"}.
void CloudStandinProcess::refuse(std::string_view endpoint, std::string_view text) const {
    add_rule({{"endpoint", endpoint}, {"mode", "refuse"}, {"text", text}});
}

void CloudStandinProcess::fail(std::string_view endpoint, int status,
                               const nlohmann::ordered_json& body) const {
    add_rule({{"endpoint", endpoint}, {"mode", "fail"}, {"status", status}, {"body", body}});
}

void CloudStandinProcess::hang(std::string_view endpoint, double seconds) const {
    add_rule({{"endpoint", endpoint}, {"mode", "hang"}, {"seconds", seconds}});
}

nlohmann::ordered_json CloudStandinProcess::requests(std::string_view endpoint) const {
    std::string command = "requests";
    if (!endpoint.empty())
        command += "?endpoint=" + percent_encode(endpoint);
    // An answer without this member gives a JSON null, not an exception.
    return control("GET", command)["requests"];
}

nlohmann::ordered_json CloudStandinProcess::wait_for_requests(std::string_view endpoint, int count,
                                                              std::chrono::milliseconds timeout) const {
    // The limit is sent in seconds: 2500 ms becomes "2.500000", and the exchange may then take
    // 12.5 s. control() would hold it to the default 30 s of request().
    const std::string command = "requests?endpoint=" + percent_encode(endpoint) +
                                "&min=" + std::to_string(count) +
                                "&timeout=" + std::to_string(timeout.count() / 1000.0);
    // The stand-in itself waits up to `timeout`; the HTTP exchange gets room beyond that.
    const Reply reply = request("GET", "/__standin/" + command, {}, {}, timeout + std::chrono::seconds(10));
    if (reply.status != 200)
        throw std::runtime_error("cloud stand-in refused requests: " + reply.body);
    auto answer = reply.json();
    // Running out of time is reported inside a reply with status 200, so the status check above
    // does not catch it.
    if (answer["timed_out"].get<bool>()) {
        throw std::runtime_error("expected " + std::to_string(count) + " requests to " +
                                 std::string(endpoint) + ", got " +
                                 std::to_string(answer["requests"].size()));
    }
    return answer["requests"];
}

}  // namespace tarvex::test
