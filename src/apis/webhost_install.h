#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tarvex {

// The settings of one web host installation and the command lines that put
// its container on a server. Every value pasted into a command is one shell
// word quoted for the server's shell; the web host's secrets are never on a
// command line but in an environment file that `docker run` reads.
//
// A plain value: any thread, no shared state.
struct WebhostInstall {
    std::string tbh;
    std::string target;
    std::string containerName = "zorezo";
    std::string port = "19790:19790";
    std::vector<std::string> volumes;  // non-empty "host:container" mappings, in order
    std::string github_hook_secret;
    std::string bitbucket_hook_secret;
    std::string title;
    bool has_title = false;
    std::vector<std::string> init_lines;  // non-blank lines of initScript
    nlohmann::ordered_json params;        // the settings as given

    // The settings from an installWebHost params record with the defaults
    // applied. Throws std::invalid_argument with the text to show when a
    // value cannot be used (a missing tbh or target, a value that would
    // break the environment file's one-line entries).
    static WebhostInstall from_params(const nlohmann::ordered_json& params);

    // The record sent to the service once the container runs: tbh, target,
    // secret, title, containerName, port, volumes, initScript.
    nlohmann::ordered_json installation_record(const std::string& key) const;

    // The environment file's content: WEBHOST_CONFIG (the key, "@" and tbh)
    // and both webhook secrets, one "NAME=value" line each.
    std::string environment_file(const std::string& key) const;

    // Command lines; `prefix` is the connection's Docker prefix.
    std::string pull_image(const std::string& prefix) const;
    // Removes a container of the name, running or not; succeeds when there
    // is none.
    std::string remove_container(const std::string& prefix) const;
    // `env_file`: the environment file's path relative to the login's home.
    std::string run_container(const std::string& prefix, const std::string& env_file) const;
    std::string set_up(const std::string& prefix) const;
    std::string restart(const std::string& prefix) const;
    std::string init_line(const std::string& prefix, const std::string& line) const;
    // Stops the container when one of the name runs; succeeds when none does.
    static std::string stop_if_running(const std::string& prefix, const std::string& name);
    static std::string remove_image(const std::string& prefix);
};

// The command started inside the container to record its tbh and title.
inline constexpr const char* kWebhostSetupCommand = "/opt/tarvex/src/webhost-setup";

}  // namespace tarvex
