// The account service's entry: serves until SIGINT or SIGTERM; the
// subcommand add-user creates an account (password read from standard input).
#include <pthread.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "cloud/cloud_service.h"
#include "cloud/cloud_store.h"
#include "server/http_server.h"
#include "server/server_options.h"
#include "tools/json_text.h"
#include "tools/log.h"

namespace {

// Origin -> key of the backend hosts that are not a team's web host, kept
// in <data>/tbhs.json (the desktop's own origin among them).
std::map<std::string, std::string> read_host_keys(const std::filesystem::path& file) {
    std::map<std::string, std::string> keys;
    std::ifstream in(file);
    // A file that is absent or cannot be opened counts as no keys, so a fresh data folder starts
    // without one.
    if (!in)
        return keys;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const nlohmann::ordered_json table = tarvex::parse_json_or_discarded(text);
    // Text that parses to something else, such as an array, stops the start here instead of
    // running with an empty key map.
    if (!table.is_object())
        throw std::runtime_error(file.string() + " is not a JSON object of origin to key");
    for (auto& [origin, key] : table.items())
        if (key.is_string() && !key.get<std::string>().empty())
            keys[origin] = key.get<std::string>();
    return keys;
}

// The identity providers' settings, kept in <data>/oauth.json (it holds the
// client secrets, so not on the command line where `ps` shows them):
// {"github": {"client_id", "client_secret", "token_url", "user_url"},
//  "google": {...}}; the URLs default to the providers' own.
void read_providers(const std::filesystem::path& file, tarvex::CloudOptions& options) {
    std::ifstream in(file);
    // Without the file both providers keep the values already in options.
    if (!in)
        return;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const nlohmann::ordered_json table = tarvex::parse_json_or_discarded(text);
    if (!table.is_object())
        throw std::runtime_error(file.string() + " is not a JSON object of provider settings");
    // The pairs hold pointers into options, so writing through the copied loop variables changes
    // the caller's settings.
    for (auto [name, settings] :
         {std::pair{"github", &options.github}, std::pair{"google", &options.google}}) {
        // A provider left out of the file becomes an empty object and changes nothing; one that is
        // present but null or a string is refused below.
        const nlohmann::ordered_json entry = table.value(name, nlohmann::ordered_json::object());
        if (!entry.is_object())
            throw std::runtime_error(file.string() + ": \"" + name + "\" must be an object");
        // Only members present as strings overwrite a field, so a provider entry with just
        // client_id and client_secret keeps the two URLs already in options. An empty string
        // counts as present and does overwrite.
        for (auto [key, field] :
             {std::pair{"client_id", &settings->client_id},
              std::pair{"client_secret", &settings->client_secret},
              std::pair{"token_url", &settings->token_url}, std::pair{"user_url", &settings->user_url}})
            if (entry.contains(key) && entry[key].is_string())
                *field = entry[key].get<std::string>();
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"tarvex-cloud: the Tarvex account service"};
    std::string listen = "127.0.0.1:19791";
    // With HOME unset the default folder is relative to the working directory: ./.tarvex-cloud.
    const char* home = std::getenv("HOME");
    std::string data = std::string(home ? home : ".") + "/.tarvex-cloud";
    std::string database, port_file;
    tarvex::CloudOptions options;
    long idle_days = 30;
    bool debug = false;
    app.add_option("--listen", listen, "Address and port to serve on")->capture_default_str();
    app.add_option("--data", data, "Data folder (database, keys, log)")->capture_default_str();
    app.add_option("--database", database,
                   "SQLite file (default <data>/cloud.sqlite) or a postgresql:// URL");
    std::size_t pool = 32;
    app.add_option("--database-connections", pool, "PostgreSQL connections kept open (a pool)")
        ->capture_default_str()
        ->check(CLI::Range(1, 1000));
    app.add_option("--public-url", options.public_url, "The address browsers use to reach this service");
    app.add_option("--smtp", options.smtp_url,
                   "SMTP server for notifications and sign-up confirmations, e.g. smtp://127.0.0.1:25");
    app.add_option("--mail-from", options.mail_from, "Sender address of notification mail")
        ->capture_default_str();
    std::vector<std::string> allowed_targets;
    app.add_option("--allow-target", allowed_targets,
                   "With --public-url: a loopback or private network (e.g. 10.0.0.0/8) where web hosts may "
                   "be verified; without --public-url every address is allowed")
        ->delimiter(',');
    app.add_option("--connections-per-address", options.connections_per_address,
                   "Open connections one client address may hold")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_flag("--allow-signup", options.allow_signup, "Let the sign-in page create accounts");
    app.add_option("--password-hashes", options.password_hashes_at_once,
                   "Password hashes (argon2id, 64 MiB each) computed at once")
        ->capture_default_str()
        ->check(CLI::Range(1, 256));
    app.add_option("--token-idle-days", idle_days, "Days after which an unused session token expires")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    // Zero means "not given": the PositiveNumber check keeps a user from passing it. The empty
    // group name hides the option from --help.
    long idle_seconds = 0;
    app.add_option("--token-idle-seconds", idle_seconds, "The same in seconds (tests)")
        ->check(CLI::PositiveNumber)
        ->group("");
    app.add_option("--port-file", port_file, "Write the port here once listening");
    app.add_flag("--debug", debug, "Log informational records too");
    std::string new_email;
    CLI::App* add_user = app.add_subcommand("add-user", "Create an account; the password is read from stdin");
    add_user->add_option("email", new_email, "The account's e-mail address")->required();
    // The macro returns from main by itself on --help or a malformed line, so nothing below, the
    // data folder included, is touched then.
    CLI11_PARSE(app, argc, argv);
    // Seconds win over days when both are given. The default of 30 days gives 30 * 24 * 3600 =
    // 2592000.
    options.token_idle_seconds = idle_seconds > 0 ? idle_seconds : idle_days * 24 * 3600;

    try {
        // The folder must exist before the log and the default database are created in it, and its
        // mode is set to owner-only ahead of both.
        std::filesystem::create_directories(data);
        ::chmod(data.c_str(), 0700);
        tarvex::init_log_file(data + "/tarvex-cloud.log", debug);
        // Resolved only after parsing, because --data decides the folder.
        if (database.empty())
            database = data + "/cloud.sqlite";
        options.host_keys = read_host_keys(std::filesystem::path(data) / "tbhs.json");
        read_providers(std::filesystem::path(data) / "oauth.json", options);
        // Checked after oauth.json is read, since that file is what can configure Google. The
        // exception type makes the exit status 2.
        if (options.google.configured() && options.public_url.empty())
            throw std::invalid_argument("Sign-in with Google needs --public-url (Google's redirect address)");
        if (!options.public_url.empty()) {
            // A service on the internet must not be a way into the network it
            // runs in: a user names the web host address it fetches.
            std::vector<tarvex::NetworkRange> ranges;
            for (const std::string& text : allowed_targets) {
                // One entry that does not parse stops the start, rather than leaving the list
                // shorter than the operator wrote it.
                std::optional<tarvex::NetworkRange> range = tarvex::NetworkRange::parse(text);
                if (!range)
                    throw std::invalid_argument("--allow-target: not a network: " + text);
                ranges.push_back(*range);
            }
            options.user_targets = tarvex::TargetAddresses::public_and(std::move(ranges));
        }
        if (const char* proxies = std::getenv("TARVEX_TRUSTED_PROXIES"))
            options.trusted_proxies = tarvex::parse_address_list(proxies);
        // Declared before the service and the server, which are therefore destroyed first; the
        // service refers to the store and does not own it.
        std::unique_ptr<tarvex::CloudStore> store = tarvex::open_cloud_store(database, pool);

        // This branch returns before the listen address is parsed and before signals are blocked,
        // so Ctrl-C still ends a wait for the password.
        if (add_user->parsed()) {
            tarvex::CloudService service(options, *store);
            std::string password;
            // Takes one line without its newline; spaces belong to the password.
            std::getline(std::cin, password);
            service.create_user(new_email, password);
            std::cout << "Created the account " << new_email << std::endl;
            return 0;
        }

        // The last colon separates the port, so colons inside the host survive: "[::1]:8080"
        // splits into "[::1]" and 8080.
        const std::size_t colon = listen.rfind(':');
        if (colon == std::string::npos)
            throw std::runtime_error("--listen takes HOST:PORT");
        const std::string host = listen.substr(0, colon);
        // Text without a leading number throws std::invalid_argument, which ends in status 2,
        // while a missing colon above ends in status 1.
        const int port = std::stoi(listen.substr(colon + 1));

        sigset_t stop_signals;
        sigemptyset(&stop_signals);
        sigaddset(&stop_signals, SIGINT);
        sigaddset(&stop_signals, SIGTERM);
        // Must come before the serving thread is created, which inherits the mask. Otherwise a
        // SIGTERM could take its default action and kill the process without the orderly stop
        // below; sigwait() also needs the signals blocked.
        pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

        // Only a warning, sent to both the terminal and the log; the service starts anyway.
        if (options.allow_signup && options.smtp_url.empty()) {
            const char* warning =
                "Sign-up is open but no --smtp server is set: e-mail addresses cannot be confirmed, so "
                "accounts made by sign-up join no team that invites them. Create invited accounts with "
                "add-user.";
            std::cerr << "tarvex-cloud: " << warning << std::endl;
            TX_LOG_AT(spdlog::level::warn, "Unconfirmed sign-ups", std::string(warning));
        }
        tarvex::CloudService service(options, *store);
        tarvex::HttpServer server(service);
        // Listening happens on the main thread so that a failure thrown here reaches the handlers
        // below, and before the port is printed.
        server.listen(host, port);
        std::thread serving([&server] { server.run(); });
        std::cout << "Serving on " << host << ":" << server.port() << std::endl;
        // The temporary stream is closed at the end of its statement, before the rename. A script
        // polling for the file thus sees either no new file or the whole port number, never a
        // partly written one.
        if (!port_file.empty()) {
            std::ofstream(port_file + ".tmp") << server.port() << "\n";
            std::filesystem::rename(port_file + ".tmp", port_file);
        }
        int received = 0;
        // The main thread sleeps here while the other one serves. Which signal arrived makes no
        // difference.
        sigwait(&stop_signals, &received);
        // Stop first, then join: the thread uses server by reference and must have ended before
        // server and service are destroyed.
        server.stop();
        serving.join();
        return 0;
    } catch (const std::invalid_argument& e) {
        // This handler has to precede the general one, which would also catch this type. Status 2
        // marks a bad setting, 1 other failures.
        std::cerr << e.what() << std::endl;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "tarvex-cloud: " << e.what() << std::endl;
        return 1;
    }
}
