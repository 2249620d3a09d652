#pragma once

#include <functional>
#include <memory>
#include <string>

#include "server/server_options.h"

namespace tarvex {

class HttpHandler;

// The HTTP server (Boost.Beast). A listener accepts on the thread that calls
// run(); every connection is served on a thread of its own with its own
// io_context, one request after the other (an operation may block for
// minutes; that only holds its own connection).
//
// Threads: on_stopping(), listen() and run() on the owner's server thread;
// stop() from any thread, any number of times. run() returns once the
// listener is closed, the stop hook has run and every connection thread has
// been joined (a connection ends after the request it is busy with).
class HttpServer {
  public:
    explicit HttpServer(const HttpHandler& routes);
    ~HttpServer();

    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and listens; throws std::runtime_error with the system's text.
    // An empty host means 127.0.0.1; port 0 picks a free port.
    void listen(const std::string& host, int port);
    int port() const;

    // Runs on the server thread once no connection is accepted any more and
    // before the connection threads are joined: it must end whatever a
    // request may be waiting on (the API objects' SSH sessions).
    void on_stopping(std::function<void()> hook);

    void run();
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvex
