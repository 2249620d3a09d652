/*
 * Installs, removes, verifies and schedules a web host from the desktop, by running Docker
 * commands on a server over SSH and by calling the cloud service. The operations are reached by
 * name through webhost_operations. A successful cloud reply goes through merge_reply or
 * after_schedule_change into the user session, and later operations read the sites of that session
 * for the server target and the secret key. Expected failures travel as errinfo records, while
 * null from docker_ready means go on. verifyWebHost and after_schedule_change write the server's
 * files before they ask for the verification.
 */
#include <chrono>
#include <stdexcept>

#include "apis/api_desktop.h"
#include "apis/server_entry.h"
#include "apis/web_host_locks.h"
#include "apis/webhost_install.h"
#include "sshutils/remote_exec.h"
#include "sshutils/remote_files.h"
#include "sshutils/websocket_ssh_client.h"
#include "tbhs/key_table.h"
#include "tools/cloud_client.h"
#include "tools/hmac.h"
#include "tools/log.h"
#include "tools/system_browser.h"
#include "tools/tools.h"

namespace tarvex {
namespace {

// Written after each command so that its exit status can be read back from
// the end of its standard output.
const char kStatusMark[] = "__tarvex_exit_status=";

struct CommandRun {
    bool ok = false;
    std::string output;  // standard output, or error output when that is empty
    std::string errors;  // what to show when the command failed
};

std::string trimmed(const std::string& text) {
    // Blank text has to leave early, since substr with a start of npos throws std::out_of_range.
    // For " ab\n" the first kept index is 1 and the last is 2, so the length is 2 - 1 + 1 = 2.
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Runs `command` on a channel of its own and tells whether it ended with
// status 0. Throws std::runtime_error when the connection fails.
CommandRun run_checked(const std::shared_ptr<SshConnection>& conn, const std::string& command) {
    // The newline before printf makes it a command of its own, so "$?" is the status of the last
    // thing `command` ran. A command that prints "a\n" and succeeds yields
    // "a\n\n__tarvex_exit_status=0\n".
    ExecOutput result =
        run_exec(conn, command + "\nprintf '\\n%s%d\\n' '" + kStatusMark + "' \"$?\"", std::nullopt);
    CommandRun run;
    // The last mark counts, so the same text printed earlier by the command itself is left alone.
    // The search includes the newline that printf puts first, and cutting there gives the
    // command's output back unchanged, "a\n" in the example above.
    const std::size_t mark = result.out.rfind(std::string("\n") + kStatusMark);
    std::string status;
    if (mark != std::string::npos) {
        // Skips that newline and the mark, then drops the closing newline: "0\n" becomes "0".
        status = trimmed(result.out.substr(mark + 1 + std::string(kStatusMark).size()));
        result.out.erase(mark);
    }
    // With no mark in the output, as when the command ends the shell before printf runs, the
    // status stays empty and the run counts as failed.
    run.ok = status == "0";
    run.output = result.out.empty() ? result.err : result.out;
    const std::string out = trimmed(result.out), err = trimmed(result.err);
    // Both streams are kept, standard output first, because a failing command may explain itself
    // on either one.
    run.errors = out.empty() ? err : err.empty() ? out : out + "\n" + err;
    // A silent failure still needs a text, since the callers turn `errors` into the errinfo the
    // user sees.
    if (run.errors.empty()) {
        run.errors = status.empty() ? "The server reported no exit status of: " + command
                                    : "Exit status " + status + " of: " + command;
    }
    return run;
}

// The sites of a record (a session or a reply) whose tbh is `tbh`.
std::vector<Json> sites_of(const Json& record, const std::string& tbh) {
    std::vector<Json> found;
    // A record that is not an object gets end() here and never reaches find. The matches are
    // copies in their original order, so callers that take the front get the first one listed.
    auto sites = record.is_object() ? record.find("sites") : record.end();
    if (!record.is_object() || sites == record.end() || !sites->is_array())
        return found;
    for (const Json& site : *sites) {
        // Comparing as Json lets a missing or non-text "tbh" simply not match, where reading it as
        // a string would throw.
        if (site.is_object() && site.value("tbh", Json()) == Json(tbh))
            found.push_back(site);
    }
    return found;
}

// Null and an empty object count as unsuccessful too, so neither is ever merged into the session
// by the callers of this test.
bool is_successful(const Json& reply) {
    return reply.is_object() && !reply.empty() && !has_errinfo(reply);
}

// Removes the environment file of `docker run` on every way out, so that the
// secrets it holds never stay on the server.
class RemoteFileGuard {
  public:
    RemoteFileGuard(std::shared_ptr<SshConnection> conn, std::string path)
        : conn_(std::move(conn)), path_(std::move(path)) {}
    // Nothing derived from std::exception may leave the destructor: it can run while another
    // exception unwinds the stack, and a second one would end the program. A failed removal is
    // therefore only logged.
    ~RemoteFileGuard() {
        try {
            remote_files::remove_file(conn_, path_);
        } catch (const std::exception& e) {
            TX_LOG_ERROR("Environment file not removed", path_, e.what());
        }
    }
    // A copy would remove the same file a second time, possibly while the original still needs it.
    RemoteFileGuard(const RemoteFileGuard&) = delete;
    RemoteFileGuard& operator=(const RemoteFileGuard&) = delete;

  private:
    // Shared ownership keeps the connection object alive until the removal has been tried.
    std::shared_ptr<SshConnection> conn_;
    std::string path_;
};

}  // namespace

OperationTable ApiDesktop::webhost_operations() {
    return {
        {"addWebHost", bind_operation<ApiDesktop, &ApiDesktop::addWebHost>()},
        {"deleteWebHost", bind_operation<ApiDesktop, &ApiDesktop::deleteWebHost>()},
        {"installWebHost", bind_operation<ApiDesktop, &ApiDesktop::installWebHost>()},
        {"uninstallWebHost", bind_operation<ApiDesktop, &ApiDesktop::uninstallWebHost>()},
        {"verifyWebHost", bind_operation<ApiDesktop, &ApiDesktop::verifyWebHost>()},
        {"applyToTeams", bind_operation<ApiDesktop, &ApiDesktop::applyToTeams>()},
        {"openWebHost", bind_operation<ApiDesktop, &ApiDesktop::openWebHost>()},
        {"setSchedule", bind_operation<ApiDesktop, &ApiDesktop::setSchedule>()},
        {"deleteSchedule", bind_operation<ApiDesktop, &ApiDesktop::deleteSchedule>()},
        {"saveWebhostConfigToWebhost", bind_operation<ApiDesktop, &ApiDesktop::saveWebhostConfigToWebhost>()},
        {"callFetchScheduleLogs", bind_operation<ApiDesktop, &ApiDesktop::callFetchScheduleLogs>()},
    };
}

// A failed reply is handed back as it came and leaves the session untouched; otherwise the caller
// gets what update_session returns.
Json ApiDesktop::merge_reply(const Json& reply) {
    if (!is_successful(reply))
        return reply;
    return update_session(reply);
}

Json ApiDesktop::addWebHost(const Json& params) {
    return merge_reply(
        callServerApiPost("/user/webhosts", Json{{"tbh", text_of(params, "tbh")}}, cloud_caller()));
}

Json ApiDesktop::deleteWebHost(const Json& params) {
    return merge_reply(
        callServerApiDelete("/user/webhosts", Json{{"tbh", text_of(params, "tbh")}}, cloud_caller()));
}

// Null means that `client` is connected and its Docker prefix can be used; any other value is a
// refusal the caller returns as it is.
Json ApiDesktop::docker_ready(const std::string& target, std::shared_ptr<WebSocketSSHClient>& client) {
    if (Json refused = open_combined_connection(target, client); !refused.is_null())
        return refused;
    // The test is whether a prefix is set, not whether it has text, so an empty prefix also skips
    // the check.
    if (client->dockerCommandPrefix())
        return nullptr;
    client->onChannelString("\r\nChecking docker environment...");
    // Sets the Docker prefix when Docker is found (plain, /usr/local/bin or sudo).
    return client->dockerCheckEnv();
}

// Works in a fixed order: check the settings, check the right, connect, replace the container,
// configure it, and register it with the cloud service last. Bad settings are thus refused before
// a connection is opened.
Json ApiDesktop::installWebHost(const Json& params) {
    WebhostInstall settings;
    try {
        settings = WebhostInstall::from_params(params);
    } catch (const std::invalid_argument& e) {
        return errinfo(e.what());
    }
    if (!has_permission("writable"))
        return errinfo("Writable access denied");
    try {
        std::shared_ptr<WebSocketSSHClient> client;
        if (Json refused = docker_ready(settings.target, client); !refused.is_null())
            return refused;
        const std::shared_ptr<SshConnection> conn = client->client();
        if (!conn)
            return errinfo("SSH connection not found");
        const std::string prefix = client->dockerCommandPrefix().value_or("");
        auto show = [&](const std::string& text) { client->onChannelString(text); };
        // Each step stops the installation at its first failure, before the
        // web host is registered; the old container stays until a new image
        // is there.
        auto step = [&](const std::string& command, bool shown) -> std::optional<std::string> {
            // The result is reversed on purpose: no value means the step passed, and a text is the
            // reason it failed, which lets each call read `if (auto failed = ...)`.
            CommandRun run = run_checked(conn, command);
            if (!run.ok)
                return run.errors;
            if (shown)
                show("\r\n" + run.output);
            return std::nullopt;
        };

        show("\r\nPull the latest image...");
        if (auto failed = step(settings.pull_image(prefix), false))
            return errinfo(*failed);
        if (auto failed = step(settings.remove_container(prefix), false))
            return errinfo(*failed);

        show("\r\nRunning webhost container...");
        // A key already known for this host is used again; only a missing or empty one is replaced
        // by a random key. It is settled once here because the container's environment file and
        // the record sent to the cloud service must carry the same one.
        const std::optional<std::string> known = tbhs().key_for(settings.tbh);
        const std::string key = known && !known->empty() ? *known : getRandomString(60);
        // The data folder mounted into the container must be the login's own:
        // made by the engine, it would belong to root.
        remote_files::make_private_folders(conn, ".tarvex/teams");
        // The random part keeps two installations on one server from writing or removing each
        // other's file.
        const std::string env_file = ".tarvex-webhost-" + getRandomLowers(16) + ".env";
        {
            // The guard stands before the save, so a file left by a save that fails halfway is
            // removed as well. The block ends right after `docker run`, which reads the file only
            // while it creates the container; the later steps do without it.
            RemoteFileGuard remove_env(conn, env_file);
            remote_files::save_private_file(conn, env_file, settings.environment_file(key));
            if (auto failed = step(settings.run_container(prefix, env_file), true))
                return errinfo(*failed);
        }

        show("\r\nConfiguring webhost...");
        if (auto failed = step(settings.set_up(prefix), true))
            return errinfo(*failed);
        if (auto failed = step(settings.restart(prefix), true))
            return errinfo(*failed);
        // The lines run one at a time in their given order, and a failing line keeps the rest from
        // running.
        for (const std::string& line : settings.init_lines) {
            if (auto failed = step(settings.init_line(prefix, line), false))
                return errinfo(*failed);
        }

        const Json reply =
            callServerApiPost("/user/webhosts", settings.installation_record(key), cloud_caller());
        show("\r\nWebhost started\r\n");
        return merge_reply(reply);
    } catch (const std::exception& e) {
        return errinfo(e.what());
    }
}

// The connection and Docker are confirmed before the cloud service is asked to remove the host, so
// an unreachable server changes nothing there.
Json ApiDesktop::uninstallWebHost(const Json& params) {
    const std::string tbh = text_of(params, "tbh");
    std::string name = text_of(params, "containerName");
    if (name.empty())
        name = "zorezo";
    const std::vector<Json> sites = sites_of(userSession(), tbh);
    if (sites.empty())
        return errinfo("Site not found");
    for (const Json& site : sites) {
        if (text_of(site, "target").empty())
            return errinfo("Target not found");
    }
    const std::string target = text_of(sites.front(), "target");
    try {
        std::shared_ptr<WebSocketSSHClient> client;
        if (Json refused = docker_ready(target, client); !refused.is_null())
            return refused;
        const std::shared_ptr<SshConnection> conn = client->client();
        if (!conn)
            return errinfo("SSH connection not found");
        const std::string prefix = client->dockerCommandPrefix().value_or("");

        // The cloud service answers before the container is touched: if it refuses, the container
        // keeps running. Its reply is merged only at the end, so a stop that fails returns without
        // merging it.
        const Json reply = callServerApiDelete("/user/webhost/verify", Json{{"tbh", tbh}, {"target", target}},
                                               cloud_caller());
        if (has_errinfo(reply))
            return reply;

        client->onChannelString("\r\nRemoving webhost container...");
        CommandRun stopped = run_checked(conn, WebhostInstall::stop_if_running(prefix, name));
        client->onChannelString("\r\n" + stopped.output);
        if (!stopped.ok)
            return errinfo(stopped.errors);
        // An image already gone is no failure: its output is only shown.
        CommandRun removed = run_checked(conn, WebhostInstall::remove_image(prefix));
        client->onChannelString("\r\n" + removed.output);
        client->onChannelString("\r\nWebhost stoped\r\n");
        return merge_reply(reply);
    } catch (const std::exception& e) {
        return errinfo(e.what());
    }
}

// Expects {tbh, sites} and writes each matching site to the server named by its own target. The
// answer is null even when a save failed, so callers learn of a failure only from the log.
Json ApiDesktop::saveWebhostConfigToWebhost(const Json& params) {
    const std::string tbh = text_of(params, "tbh");
    for (const Json& site : sites_of(params, tbh)) {
        const std::string target = text_of(site, "target");
        if (target.empty())
            continue;
        // One mutex per `tbh` keeps two writers from mixing their saves. The pointer is declared
        // before the lock, so the mutex outlives the lock that holds it.
        const std::shared_ptr<std::mutex> writes = web_host_write_mutex(tbh);
        std::lock_guard lock(*writes);
        // The replace handler turns invalid UTF-8 into the replacement character; the default
        // handler would throw and end the loop before the remaining sites.
        const Json saved = save_server_file(target, ".tarvex/webhost.json",
                                            site.dump(-1, ' ', false, Json::error_handler_t::replace));
        if (has_errinfo(saved))
            TX_LOG_ERROR("Web host configuration not saved", tbh, target, text_of(saved, "errinfo"));
    }
    return nullptr;
}

// The team data and the site configuration are sent to the server first, so the verification that
// follows finds the current ones. A failed configuration save does not stop it.
Json ApiDesktop::verifyWebHost(const Json& params) {
    const std::string tbh = text_of(params, "tbh");
    saveTeamDataToServer(team_data_record(), false);
    Json session = userSession();
    saveWebhostConfigToWebhost(
        Json{{"tbh", tbh}, {"sites", session.contains("sites") ? session["sites"] : Json::array()}});
    return merge_reply(callServerApiPost("/user/webhost/verify", Json{{"tbh", tbh}}, cloud_caller()));
}

Json ApiDesktop::applyToTeams(const Json& params) {
    // The teams are passed on unchecked, as null when the caller gave none.
    Json reply = callServerApiPost(
        "/user/webhost/apply",
        Json{{"tbh", text_of(params, "tbh")}, {"teams", params.value("teams", Json())}}, cloud_caller());
    // The session's servers carry their credentials; the reply's do not.
    if (is_successful(reply))
        reply.erase("servers");
    return merge_reply(reply);
}

Json ApiDesktop::openWebHost(const Json& params) {
    const std::string tbh = text_of(params, "tbh");
    // Only a web address goes to the system's opener, never a file or a
    // program.
    if (tbh.starts_with("https://") || tbh.starts_with("http://"))
        open_in_system_browser(tbh);
    return nullptr;
}

// The sites come from the reply and not from the session, which still holds the old schedules
// until update_session runs at the end. The file has to be written before the verification, or the
// web host would read the old schedules again.
Json ApiDesktop::after_schedule_change(const std::string& tbh, const Json& reply) {
    if (!is_successful(reply))
        return reply;
    saveWebhostConfigToWebhost(
        Json{{"tbh", tbh}, {"sites", reply.contains("sites") ? reply["sites"] : Json::array()}});
    // The verification makes the web host read its schedules again.
    callServerApiPost("/user/webhost/verify", Json{{"tbh", tbh}}, cloud_caller());
    return update_session(reply);
}

Json ApiDesktop::setSchedule(const Json& params) {
    const std::string tbh = text_of(params, "tbh");
    saveTeamDataToServer(team_data_record(), false);
    const Json reply =
        callServerApiPost("/user/webhost/schedule",
                          Json{{"tbh", tbh}, {"schedule", params.value("schedule", Json())}}, cloud_caller());
    return after_schedule_change(tbh, reply);
}

// Sends the schedule's title alone to name what to delete, then shares the steps of setSchedule
// that follow a reply.
Json ApiDesktop::deleteSchedule(const Json& params) {
    const std::string tbh = text_of(params, "tbh");
    const Json reply =
        callServerApiDelete("/user/webhost/schedule",
                            Json{{"tbh", tbh}, {"title", params.value("title", Json())}}, cloud_caller());
    return after_schedule_change(tbh, reply);
}

// Asks the web host itself, not the cloud service, and signs the request with the secret key of
// the first matching site in the session. Without a site or a key nothing can be signed, so the
// answer is an empty page.
Json ApiDesktop::callFetchScheduleLogs(const Json& params) {
    const Json nothing = Json{{"list", Json::array()}, {"total", 0}};
    const std::string tbh = text_of(params, "tbh");
    const std::vector<Json> sites = sites_of(userSession(), tbh);
    const std::string key = sites.empty() ? std::string() : text_of(sites.front(), "secret_key");
    if (key.empty())
        return nothing;
    // The caller's parameters go along in the query; sig, ts and nonce are set afterwards and
    // replace any the caller sent under those names.
    Json query = params.is_object() ? params : Json::object();
    const std::string nonce = getRandomLowers(32);
    const std::string ts = std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    // The signed text is the nonce directly followed by the seconds. Both are also sent as they
    // are, so a receiver with the same key can compute the signature again; changing their order
    // here would break the match.
    query["sig"] = hmac_sha256_hex(key, nonce + ts);
    query["ts"] = ts;
    query["nonce"] = nonce;
    Json reply = send_get_request(tbh + "/schedule/logs", query, {{"Content-Type", "application/json"}});
    // Null becomes the empty page, while an errinfo record passes through to the caller.
    return reply.is_null() ? nothing : reply;
}

}  // namespace tarvex
