// The web host's entry: the local server without a window, until SIGINT or
// SIGTERM.
#include <pthread.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>

#include "apis/api_registry.h"
#include "consts/consts.h"
#include "index/command_line.h"
#include "scheduler/scheduler.h"
#include "server/server_start.h"
#include "tbhs/key_table.h"
#include "tools/thread_cache.h"

int main(int argc, char** argv) {
    // Hundreds of long-lived threads under load: see thread_cache.h.
    tarvex::restart_without_thread_cache(argv);
    const tarvex::CommandLine args = tarvex::parse_webhost_command_line(argc, argv);
    if (args.exit_code)
        return *args.exit_code;
    tarvex::initVariants(args.debug, tarvex::VERSION);
    tarvex::IS_WEB_HOST = true;
    // Read the key table now, so that a refused settings file is reported at
    // start rather than at the first signed request.
    tarvex::tbhs();

    // Block the stop signals before any thread starts, so that every thread
    // inherits the mask and only sigwait() below receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    tarvex::ServerOptions options;
    if (const char* proxies = std::getenv("TARVEX_TRUSTED_PROXIES"))
        options.trusted_proxies = tarvex::parse_address_list(proxies);
    if (const char* cap = std::getenv("TARVEX_CONNECTIONS_PER_ADDRESS")) {
        options.connections_per_address = std::strtoul(cap, nullptr, 10);
        if (options.connections_per_address == 0) {
            std::cerr << "TARVEX_CONNECTIONS_PER_ADDRESS must be a positive number" << std::endl;
            return 2;
        }
    }
    // Seconds; a value that is not a positive whole number keeps the default.
    const auto seconds_setting = [](const char* name, std::chrono::milliseconds& setting) {
        const char* text = std::getenv(name);
        if (!text || !*text)
            return;
        char* end = nullptr;
        const long long value = std::strtoll(text, &end, 10);
        if (*end == '\0' && value > 0 && value <= 365LL * 86400)
            setting = std::chrono::seconds(value);
        else
            std::cerr << "Ignoring " << name << "=" << text << ": not a number of seconds" << std::endl;
    };
    seconds_setting("TARVEX_TOKEN_RECHECK_SECONDS", options.token_recheck_interval);
    seconds_setting("TARVEX_CLIENT_IDLE_SECONDS", options.client_idle_limit);
    if (!tarvex::start_http_server(args.host, args.port, options)) {
        std::cerr << "Failed to start the server on " << args.host << ":" << args.port << std::endl;
        return 1;
    }
    std::cout << "Serving on " << args.host << ":" << tarvex::http_server_port() << std::endl;
    // The schedule runs from the start too; one-time items that already ran
    // are not run again.
    tarvex::loadScheduleConfigAndInit(true);

    int received = 0;
    sigwait(&stop_signals, &received);
    tarvex::stop_http_server();
    tarvex::shutdown_scheduler();
    tarvex::apiInstances.clear();
    std::cout << "Bye." << std::endl;
    return 0;
}
