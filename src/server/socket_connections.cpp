/*
 * Maps stream keys to shared connections and forwards frames to them. The senders copy the pointer
 * under the lock and send after releasing it, since a send may block; the copy keeps the
 * connection alive if another thread unregisters it meanwhile. A failed send then removes the
 * entry through remove_if_same().
 */
#include "server/socket_connections.h"

namespace tarvex {

void SocketConnections::put(const std::string& key, Ptr connection) {
    Ptr replaced;  // released outside the lock
    std::lock_guard lock(mutex_);
    Ptr& slot = entries_[key];
    replaced = std::move(slot);
    slot = std::move(connection);
}

SocketConnections::Ptr SocketConnections::get(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second;
}

bool SocketConnections::remove_if_same(const std::string& key, const Ptr& connection) {
    Ptr removed;
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    // A sender that failed on an old connection must not remove the newer one put under the same
    // key.
    if (it == entries_.end() || it->second != connection)
        return false;
    removed = std::move(it->second);
    entries_.erase(it);
    return true;
}

bool SocketConnections::empty() const {
    std::lock_guard lock(mutex_);
    return entries_.empty();
}

void SocketConnections::close_all() {
    std::map<std::string, Ptr> closing;
    {
        std::lock_guard lock(mutex_);
        // Emptied in one step, so request_close() runs without the lock.
        closing.swap(entries_);
    }
    for (auto& [key, connection] : closing)
        connection->request_close();
}

void SocketConnections::send(const std::string& key, std::string frame) {
    Ptr connection = get(key);
    if (!connection)
        return;
    if (!connection->send_text(std::move(frame)))
        remove_if_same(key, connection);
}

void SocketConnections::send_data(const std::string& key, std::string_view bytes) {
    Ptr connection = get(key);
    if (!connection)
        return;
    if (!connection->send_data(bytes))
        remove_if_same(key, connection);
}

}  // namespace tarvex
