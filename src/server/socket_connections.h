#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "server/socket_connection.h"

namespace tarvex {

// The page's WebSocket connections of one API object, by stream key (a
// terminal tab's key, or "workspace"). One key holds at most one connection;
// a newer registration replaces the older one.
//
// Threads: any thread may call any member. The lock is held for a look-up or
// a change only, never while a frame is sent.
class SocketConnections {
  public:
    using Ptr = std::shared_ptr<SocketConnection>;

    void put(const std::string& key, Ptr connection);
    Ptr get(const std::string& key) const;
    // Removes the entry only while it still holds this very connection.
    bool remove_if_same(const std::string& key, const Ptr& connection);

    bool empty() const;
    // Unregisters every connection and ends it (SocketConnection::request_close).
    void close_all();

    // Sends one frame on the connection registered under `key`; without one
    // the frame is dropped. A connection whose send fails is unregistered.
    void send(const std::string& key, std::string frame);
    // Sends raw terminal bytes (SocketConnection::send_data) the same way.
    void send_data(const std::string& key, std::string_view bytes);

  private:
    mutable std::mutex mutex_;  // guards entries_
    std::map<std::string, Ptr> entries_;
};

}  // namespace tarvex
