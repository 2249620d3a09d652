/*
 * Runs one server per process on a background thread. start_http_server() builds the objects under
 * the owner's mutex, launches the thread and waits on a future; open_http_server(), on that
 * thread, listens, answers through the promise and then serves. stop_http_server() joins the
 * thread before it destroys what the thread uses.
 */
#include "server/server_start.h"

#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "apis/api_registry.h"
#include "server/client_keeper.h"
#include "server/http_routes.h"
#include "server/http_server.h"
#include "tools/log.h"

namespace tarvex {
namespace {

// The one server of the process and the thread that runs it.
struct ServerOwner {
    std::mutex mutex;  // guards every member
    std::unique_ptr<HttpRoutes> routes;
    std::unique_ptr<HttpServer> server;
    std::thread thread;
    std::unique_ptr<ClientKeeper> keeper;
};

// Lives until static destruction, where a std::thread that is still joinable would end the
// process.
ServerOwner& owner() {
    static ServerOwner instance;
    return instance;
}

}  // namespace

bool start_http_server(const std::string& host, int port, ServerOptions options) {
    ServerOwner& o = owner();
    std::promise<bool> queue;
    std::future<bool> reported = queue.get_future();
    {
        std::lock_guard lock(o.mutex);
        if (o.thread.joinable())
            return false;
        // Reads the options before the next line moves them away.
        o.keeper = std::make_unique<ClientKeeper>(options.token_recheck_interval, options.client_idle_limit);
        o.routes = std::make_unique<HttpRoutes>(std::move(options));
        o.server = std::make_unique<HttpServer>(*o.routes);
        o.thread = std::thread(
            [host, port, queue = std::move(queue)]() mutable { open_http_server(host, port, queue); });
    }
    if (reported.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // The thread keeps running and owns the promise, so a late report is harmless; a new start
        // returns false until stop_http_server() has joined it.
        TX_LOG_ERROR("Websocket server start timeout on port", port);
        return false;
    }
    const bool started = reported.get();
    // The failed thread is still joinable; stopping joins it and clears the owner for another
    // start.
    if (!started)
        stop_http_server();
    return started;
}

void open_http_server(const std::string& host, int port, std::promise<bool>& queue) {
    HttpServer* server = nullptr;
    {
        // Waits for start_http_server() to leave its locked block, by which time the server is
        // stored.
        std::lock_guard lock(owner().mutex);
        server = owner().server.get();
    }
    try {
        if (!server)
            throw std::runtime_error("the server was not created");
        server->listen(host, port);
        server->on_stopping([] { apiInstances.close_sessions(); });
    } catch (const std::exception& e) {
        std::cerr << "Traceback: server on port " << port << " failed: " << e.what() << std::endl;
        TX_LOG_ERROR("Websocket server failed to start on port", port, e.what());
        queue.set_value(false);
        return;
    }
    queue.set_value(true);
    TX_LOG_INFO("Websocket server started on port", server->port());
    // A try of its own: the promise is already set, and a second set_value() would throw.
    try {
        server->run();
    } catch (const std::exception& e) {
        std::cerr << "Server failed: " << e.what() << std::endl;
        TX_LOG_ERROR("Websocket server failed", port, e.what());
    }
}

void stop_http_server() {
    ServerOwner& o = owner();
    std::thread thread;
    std::unique_ptr<ClientKeeper> keeper;
    {
        std::lock_guard lock(o.mutex);
        if (o.server)
            o.server->stop();
        // Moved out to join without the mutex, which the server thread takes in
        // open_http_server(); joining under it could deadlock.
        thread = std::move(o.thread);
        keeper = std::move(o.keeper);
    }
    keeper.reset();
    if (thread.joinable())
        thread.join();
    std::lock_guard lock(o.mutex);
    // Built on *o.routes, so it goes before the routes.
    o.server.reset();
    o.routes.reset();
}

int http_server_port() {
    ServerOwner& o = owner();
    std::lock_guard lock(o.mutex);
    return o.server ? o.server->port() : 0;
}

}  // namespace tarvex
