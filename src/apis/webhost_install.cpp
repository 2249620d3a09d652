/*
 * Checks the settings of a web host installation once and builds the texts needed to carry it out;
 * nothing here runs a command. from_params fills the value, and the other methods derive from it
 * the service record, the environment file and the Docker command lines. run_container expects the
 * environment file to be on the server already and the container name to be free, which
 * remove_container provides for. `prefix` is pasted directly before "docker", so it must be empty
 * or end in its own space.
 */
#include "apis/webhost_install.h"

#include <stdexcept>

#include "sshutils/shell_text.h"

namespace tarvex {
namespace {

using Json = nlohmann::ordered_json;

const char kImage[] = "tarvex/webhost";

// A text value of the params, "" when absent or not a text.
std::string text_value(const Json& params, const char* key) {
    auto it = params.find(key);
    return (it != params.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// Environment file entries are single lines read literally.
void require_one_line(const std::string& value, const char* what) {
    // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
    // A line break inside a value would start another entry in the environment file.
    if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        throw std::invalid_argument(std::string(what) + " must be a single line");
}

// A leading "~/" stays outside the quotes so that the server's shell makes it
// the login's home folder.
std::string quote_volume(const std::string& volume) {
    // "~/data:/data" becomes `~/` followed by the quoted `data:/data`. Quoting the tilde too would
    // make the shell look for a folder literally named "~".
    if (volume.starts_with("~/"))
        return "~/" + shell_quote(volume.substr(2));
    return shell_quote(volume);
}

}  // namespace

WebhostInstall WebhostInstall::from_params(const Json& params) {
    if (!params.is_object())
        throw std::invalid_argument("Missing tbh");
    WebhostInstall s;
    // Kept whole because installation_record returns several fields as they were given, not as
    // parsed here.
    s.params = params;
    s.tbh = text_value(params, "tbh");
    s.target = text_value(params, "target");
    if (s.tbh.empty())
        throw std::invalid_argument("Missing tbh");
    if (s.target.empty())
        throw std::invalid_argument("Missing target");
    require_one_line(s.tbh, "tbh");
    // Assigned only when there is a text, so that the member's default stays in place otherwise;
    // the port below works alike.
    if (const std::string name = text_value(params, "containerName"); !name.empty())
        s.containerName = name;
    if (const std::string port = text_value(params, "port"); !port.empty())
        s.port = port;
    if (auto volumes = params.find("volumes"); volumes != params.end() && volumes->is_array()) {
        for (const Json& v : *volumes) {
            const std::string volume = v.is_object() ? text_value(v, "volume") : std::string();
            if (!volume.empty())
                s.volumes.push_back(volume);
        }
    }
    s.github_hook_secret = text_value(params, "github_hook_secret");
    s.bitbucket_hook_secret = text_value(params, "bitbucket_hook_secret");
    require_one_line(s.github_hook_secret, "The GitHub webhook secret");
    require_one_line(s.bitbucket_hook_secret, "The Bitbucket webhook secret");
    s.title = text_value(params, "title");
    s.has_title = !s.title.empty();
    const std::string script = text_value(params, "initScript");
    std::size_t start = 0;
    // For "a\r\n\nb" the pieces are "a\r", "" and "b": the first loses its carriage return, the
    // second is dropped as blank, and the last runs to the end of the text. Indentation is kept.
    while (start < script.size()) {
        std::size_t end = script.find('\n', start);
        if (end == std::string::npos)
            end = script.size();
        std::string line = script.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.find_first_not_of(" \t") != std::string::npos)
            s.init_lines.push_back(line);
        start = end + 1;
    }
    return s;
}

Json WebhostInstall::installation_record(const std::string& key) const {
    // A field that was not given is recorded as null, and a given one keeps its JSON type.
    auto value_or_null = [&](const char* name) {
        auto it = params.find(name);
        return it != params.end() ? *it : Json();
    };
    // The volumes go back in their given form, including entries that from_params left out of
    // `volumes`; anything but an array becomes an empty one.
    Json volumes = value_or_null("volumes");
    return Json{{"tbh", tbh},
                {"target", target},
                {"secret", key},
                {"title", value_or_null("title")},
                {"containerName", containerName},
                {"port", port},
                {"volumes", volumes.is_array() ? volumes : Json::array()},
                {"initScript", value_or_null("initScript")}};
}

std::string WebhostInstall::environment_file(const std::string& key) const {
    return "WEBHOST_CONFIG=" + key + "@" + tbh + "\nGITHUB_WEBHOOK_SECRET=" + github_hook_secret +
           "\nBITBUCKET_WEBHOOK_SECRET=" + bitbucket_hook_secret + "\n";
}

std::string WebhostInstall::pull_image(const std::string& prefix) const {
    return prefix + "docker pull " + kImage;
}

// Docker reads the filter as a regular expression, so "a.b" would also match "axb"; grep -xF then
// accepts only the exact name, and -e lets it begin with a dash. Without a match the `if` ends
// with status 0.
std::string WebhostInstall::remove_container(const std::string& prefix) const {
    const std::string name = shell_quote(containerName);
    return "if " + prefix + "docker ps -a --filter " + shell_quote("name=^/" + containerName + "$") +
           " --format '{{.Names}}' | grep -qxF -e " + name + "; then " + prefix + "docker rm -f " + name +
           "; fi";
}

std::string WebhostInstall::run_container(const std::string& prefix, const std::string& env_file) const {
    std::string volume_options;
    for (const std::string& volume : volumes)
        volume_options += "-v " + quote_volume(volume) + " ";
    // Left unquoted so that the server's shell expands the tilde. The image name has to follow all
    // options, because Docker hands whatever comes after it to the container as its command.
    volume_options += "-v ~/.tarvex:/root/.tarvex";
    return prefix + "docker run --name " + shell_quote(containerName) + " -p " + shell_quote(port) +
           " --env-file " + shell_quote(env_file) + " " + volume_options + " -itd " + kImage;
}

std::string WebhostInstall::set_up(const std::string& prefix) const {
    // Option and value are quoted as one word, so a title with spaces stays a single argument.
    std::string command = prefix + "docker exec " + shell_quote(containerName) + " " + kWebhostSetupCommand +
                          " " + shell_quote("--tbh=" + tbh);
    if (has_title)
        command += " " + shell_quote("--title=" + title);
    return command;
}

std::string WebhostInstall::restart(const std::string& prefix) const {
    return prefix + "docker restart " + shell_quote(containerName);
}

// Quoted once for the server's shell, the line reaches the container's bash as one argument and is
// interpreted there. Each line gets its own bash, so a `cd` or a variable does not carry over to
// the next.
std::string WebhostInstall::init_line(const std::string& prefix, const std::string& line) const {
    return prefix + "docker exec " + shell_quote(containerName) + " bash -c " + shell_quote(line);
}

std::string WebhostInstall::stop_if_running(const std::string& prefix, const std::string& name) {
    const std::string quoted = shell_quote(name);
    // Without -a, ps lists running containers only, so a stopped one is left alone.
    return "if " + prefix + "docker ps --filter " + shell_quote("name=^/" + name + "$") +
           " --format '{{.Names}}' | grep -qxF -e " + quoted + "; then " + prefix + "docker stop " + quoted +
           "; fi";
}

std::string WebhostInstall::remove_image(const std::string& prefix) {
    return prefix + "docker rmi -f " + kImage;
}

}  // namespace tarvex
