#include <exception>
#include <functional>
#include <future>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sshutils/docker_tree.h"
#include "sshutils/remote_exec.h"
#include "sshutils/shell_text.h"
#include "sshutils/ssh_client.h"
#include "tools/log.h"

namespace tarvex {
namespace {

using Json = nlohmann::ordered_json;
using docker_tree::Group;

// A Docker command that prints nothing for this long is taken for hung (an
// unresponsive daemon) and given up, so that no call waits forever.
constexpr std::chrono::seconds kDockerSilenceLimit{60};

struct LineRun {
    Json record;           // {output, errinfo}, or {errinfo} when the run failed
    int exit_status = -1;  // -1: unknown
};

// Runs one Docker command line as an exec request of its own.
LineRun run_line(SSHClient& client, const std::string& line) {
    std::shared_ptr<SshConnection> conn = client.client();
    if (!conn)
        return {Json{{"errinfo", "No server connection"}}};
    try {
        ExecOutput run = run_exec(conn, line, kDockerSilenceLimit, true);
        if (!is_valid_utf8(run.out) || !is_valid_utf8(run.err))
            throw std::runtime_error("The output of the command is not UTF-8 text");
        return {Json{{"output", std::move(run.out)}, {"errinfo", std::move(run.err)}}, run.exit_status};
    } catch (const std::exception& e) {
        std::cout << line << std::endl;
        std::cerr << "docker command failed: " << e.what() << std::endl;
        return {Json{{"errinfo", e.what()}}};
    }
}

std::string errinfo_of(const Json& record) {
    auto it = record.find("errinfo");
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Parses a run's standard output: one JSON value per line, or one document.
// A command that ended well and printed valid JSON is a success even when
// it also wrote warnings, which go to the log; any other error output is
// the failure.
Json parse_run(const std::string& line, const LineRun& run, bool per_line) {
    const std::string warnings = errinfo_of(run.record);
    if (!run.record.contains("output") || (!warnings.empty() && run.exit_status != 0))
        return run.record;
    const std::string& out = run.record["output"].get_ref<const std::string&>();
    Json values = Json::array();
    try {
        if (per_line) {
            std::size_t start = 0;
            while (start < out.size()) {
                std::size_t end = out.find('\n', start);
                if (end == std::string::npos)
                    end = out.size();
                const std::string_view text(out.data() + start, end - start);
                start = end + 1;
                if (!trim(text).empty())
                    values.push_back(Json::parse(text));
            }
        } else {
            values = Json::parse(out);
        }
    } catch (const std::exception& e) {
        if (!warnings.empty())
            return run.record;
        std::cerr << "docker output is not JSON: " << line << ": " << e.what() << std::endl;
        return Json{{"errinfo", e.what()}, {"output", out}};
    }
    if (!warnings.empty())
        TX_LOG_AT(spdlog::level::warn, "docker warnings", line, warnings);
    return Json{{"output", std::move(values)}};
}

bool failed(const Json& record) {
    return !errinfo_of(record).empty();
}

// C followed by `command`: the Docker prefix, the compose prefix, the rest.
std::string compose_line(SSHClient& client, const std::string& command) {
    return client.dockerCommandPrefix().value_or("") + client.dockerComposePrefix().value_or("") + command;
}

bool contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

// Runs a check's candidate: "" when it ran well, else its error output (a
// failed run's text counts as what the command wrote). A candidate that
// ended with status 0 ran well even when it also warned.
std::string check_errors(SSHClient& client, const std::string& line) {
    const LineRun run = run_line(client, line);
    const std::string errors = errinfo_of(run.record);
    if (run.exit_status == 0 && run.record.contains("output")) {
        if (!errors.empty())
            TX_LOG_AT(spdlog::level::warn, "docker warnings", line, errors);
        return {};
    }
    return errors;
}

// Items of a listing, or the error node in their place.
Json children_of(Group group, const std::string& serverKey, const Json& listed) {
    Json children = Json::array();
    const std::string failure = errinfo_of(listed);
    if (!failure.empty()) {
        children.push_back(docker_tree::error_node(group, serverKey, failure));
        return children;
    }
    const Json& items = listed["output"];
    if (items.is_array()) {
        for (const Json& item : items)
            children.push_back(docker_tree::item_node(group, serverKey, item));
    } else if (!items.is_null()) {
        children.push_back(docker_tree::item_node(group, serverKey, items));
    }
    return children;
}

// A request the server refused to open a channel for (one that allows fewer
// sessions at once than the listings running beside each other), as
// SshChannel::open_session and libssh word it.
bool channel_refused(const std::string& text) {
    return contains(text, "Channel opening failure") || contains(text, "Cannot open a channel") ||
           contains(text, "Cannot create a channel");
}

// A group node whose listing could not open its channel.
bool listing_refused(const Json& node) {
    const Json& children = node["children"];
    return children.is_array() && children.size() == 1 && children[0].contains("title") &&
           !children[0].contains("raw") && channel_refused(children[0].value("title", ""));
}

}  // namespace

Json SSHClient::dockerCheckEnv() {
    setDockerCommandPrefix("");
    for (const char* candidate : {"", "/usr/local/bin/"}) {
        const std::string errors = check_errors(*this, std::string(candidate) + "docker version");
        if (contains(errors, "permission denied")) {
            setDockerCommandPrefix("sudo ");
            return nullptr;
        }
        if (contains(errors, "docker.sock"))
            return Json{{"errinfo", "Docker is not running"}};
        // A shell says "not found" for a name missing from the search path;
        // bash says "No such file or directory" for a missing path.
        if (contains(errors, "not found") || contains(errors, "No such file or directory"))
            continue;
        if (!errors.empty())
            return Json{{"errinfo", errors}};
        setDockerCommandPrefix(candidate);
        return nullptr;
    }
    return Json{{"errinfo", "Docker is not found"}};
}

Json SSHClient::dockerComposeCheckEnv() {
    setDockerComposePrefix("");
    const std::string P = dockerCommandPrefix().value_or("");
    for (const char* candidate : {"docker compose", "docker-compose"}) {
        const std::string errors = check_errors(*this, P + candidate);
        // A client without the compose plugin: older ones say "is not a
        // docker command", current ones "unknown command".
        if (contains(errors, "is not a docker command") || contains(errors, "unknown command"))
            continue;
        if (!errors.empty())
            return Json{{"errinfo", errors}};
        setDockerComposePrefix(candidate);
        return nullptr;
    }
    return Json{{"errinfo", "Docker Compose is not found"}};
}

Json SSHClient::dockerGetCommandResult(const std::string& command) {
    return run_line(*this, dockerCommandPrefix().value_or("") + command).record;
}

Json SSHClient::dockerCommandJsonResult(const std::string& command) {
    const std::string line = dockerCommandPrefix().value_or("") + command;
    return parse_run(line, run_line(*this, line), true);
}

Json SSHClient::dockerGetComposeResult(const std::string& command) {
    return run_line(*this, compose_line(*this, command)).record;
}

Json SSHClient::dockerComposeJsonResult(const std::string& command) {
    const std::string line = compose_line(*this, command);
    return parse_run(line, run_line(*this, line), false);
}

Json SSHClient::dockerGetContainers() {
    const std::string key = serverKey_.value_or("");
    const std::string P = dockerCommandPrefix().value_or("");
    Json children =
        children_of(Group::kContainers, key, dockerCommandJsonResult("docker container ls --format=json -a"));
    return docker_tree::group_node(Group::kContainers, key, std::move(children), P, compose_line(*this, ""));
}

Json SSHClient::dockerGetImages() {
    const std::string key = serverKey_.value_or("");
    const std::string P = dockerCommandPrefix().value_or("");
    Json children =
        children_of(Group::kImages, key, dockerCommandJsonResult("docker image ls --format=json -a"));
    return docker_tree::group_node(Group::kImages, key, std::move(children), P, compose_line(*this, ""));
}

Json SSHClient::dockerGetComposes() {
    const std::string key = serverKey_.value_or("");
    Json children;
    const std::optional<std::string> compose = dockerComposePrefix();
    Json checked;
    if (!compose || compose->empty())
        checked = dockerComposeCheckEnv();
    if (failed(checked)) {
        // The prefix stays empty, so the next listing checks again.
        children = Json::array({docker_tree::error_node(Group::kComposes, key, errinfo_of(checked))});
    } else {
        children = children_of(Group::kComposes, key, dockerComposeJsonResult(" ls --format=json -a"));
    }
    return docker_tree::group_node(Group::kComposes, key, std::move(children),
                                   dockerCommandPrefix().value_or(""), compose_line(*this, ""));
}

Json SSHClient::dockerGetWholeTree() {
    if (!dockerCommandPrefix()) {
        Json checked = dockerCheckEnv();
        if (failed(checked))
            return checked;
    }
    const std::string P = dockerCommandPrefix().value_or("");
    const std::string line = P + "docker --version";
    // The version and the three listings are independent exec requests:
    // they run at once, each on a channel of its own on this connection
    // (std::async's futures are all waited for before this returns). A
    // listing whose channel the server refused runs again once the others
    // are done.
    using Listing = Json (SSHClient::*)();
    const Listing listings[] = {&SSHClient::dockerGetContainers, &SSHClient::dockerGetImages,
                                &SSHClient::dockerGetComposes};
    std::vector<std::future<Json>> running;
    for (Listing listing : listings)
        running.push_back(std::async(std::launch::async, listing, this));
    LineRun run = run_line(*this, line);
    std::vector<Json> groups;
    for (std::future<Json>& listed : running)
        groups.push_back(listed.get());
    if (!run.record.contains("output") && channel_refused(errinfo_of(run.record)))
        run = run_line(*this, line);
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (listing_refused(groups[i]))
            groups[i] = (this->*listings[i])();
    }
    const std::string errors = errinfo_of(run.record);
    // As for the listings: a version that was printed, with warnings beside
    // it, is still the version.
    if (!errors.empty() && (run.exit_status != 0 || !run.record.contains("output")))
        return run.record;
    if (!errors.empty())
        TX_LOG_AT(spdlog::level::warn, "docker warnings", line, errors);
    const std::string version = run.record["output"].get<std::string>();
    Json features = Json::array();
    if (contains(std::string(trim(version)), "Docker version")) {
        const std::string key = serverKey_.value_or("");
        features.push_back(docker_tree::version_node(key, version, P));
        for (Json& group : groups)
            features.push_back(std::move(group));
    }
    return Json{{"version", version}, {"featureList", std::move(features)}};
}

}  // namespace tarvex
