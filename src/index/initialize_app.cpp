#include "index/initialize_app.h"

#include <iostream>

#include "apis/api_desktop.h"
#include "apis/api_registry.h"
#include "apis/entrypoint_window.h"
#include "consts/consts.h"
#include "index/command_line.h"
#include "server/server_start.h"
#include "tbhs/key_table.h"
#include "tools/log.h"
#include "tools/tools.h"

namespace tarvex {

int initialize_app(int argc, const char* const* argv, WindowHost& host) {
    const std::string version = VERSION;
    const std::string user_agent = get_custom_user_agent(version);

    const CommandLine args = parse_desktop_command_line(argc, argv);
    if (args.exit_code)
        return *args.exit_code;
    initVariants(args.debug, version);
    // Read the key table now, so that a refused settings file is reported at
    // start rather than at the first sign-in.
    tbhs();

    HostOptions options;
    options.debug = IS_DEBUG;
    options.private_mode = false;
    options.user_agent = user_agent;
    options.storage_dir = data_dir() + "/webview";
    if (std::string error; !host.open(options, error)) {
        std::cerr << "tarvex: " << error << std::endl;
        TX_LOG_ERROR("No display", error);
        return 1;
    }

    auto api = std::make_shared<ApiDesktop>(host.token(), user_agent);
    apiInstances.set_desktop_client_id(host.token());
    apiInstances.put(host.token(), api);

    // Pages reached under another host name (DNS rebinding) must not talk
    // to the shells behind this server.
    ServerOptions server_options;
    server_options.loopback_host_only = true;
    if (start_http_server("", DEFAULT_PORT, server_options)) {
        std::shared_ptr<Window> window = loadEntrypointWindow(host, api);
        host.run([window] { mainloop(*window); });
    } else {
        std::cout << "Failed to start websocket server." << std::endl;
        TX_LOG_ERROR("Failed to start websocket server.");
        loadFallbackWindow(host);
        host.run();
    }
    std::cout << "Bye." << std::endl;
    stop_http_server();
    // The API objects own SSH connections and threads: end them while the
    // program is still whole, not in static destruction.
    apiInstances.clear();
    return 0;
}

}  // namespace tarvex
