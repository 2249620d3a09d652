#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "apis/api_over_http.h"

namespace tarvex {

// The registry of API objects by client id. Any thread may call any member;
// the lock is held only for a look-up or a change, never while an operation
// runs.
class ApiRegistry {
  public:
    using Ptr = std::shared_ptr<ApiOverHttp>;

    Ptr get(const std::string& client_id) const;
    void put(const std::string& client_id, Ptr api);
    // Registers make() under the id unless one is there already; returns the
    // registered object and whether it was created now.
    std::pair<Ptr, bool> get_or_add(const std::string& client_id, const std::function<Ptr()>& make);
    void remove(const std::string& client_id);
    // Removes the entry only while it still holds this very object.
    bool remove_if_same(const std::string& client_id, const Ptr& api);
    // Registers `api` under the id unless the entry holds another object
    // than `expected`; true when it did.
    bool replace_if(const std::string& client_id, const Ptr& expected, Ptr api);
    // Removes the entry while it still holds `api`, then ends the object's
    // streams and SSH sessions outside the lock; true when it was removed.
    bool retire(const std::string& client_id, const Ptr& api);
    // The entries as they are now.
    std::vector<std::pair<std::string, Ptr>> snapshot() const;
    std::size_t size() const;
    // Drops every object, which closes its SSH sessions. For the end of
    // main(): libraries that the sessions use are torn down before statics.
    void clear();
    // Ends the SSH sessions of every object, which stay registered: the
    // threads waiting on them return (for server shutdown).
    void close_sessions();

    // The desktop object's client id (the per-run token), empty on a web host.
    void set_desktop_client_id(std::string client_id);
    std::string desktop_client_id() const;

  private:
    mutable std::mutex mutex_;  // guards entries_ and desktop_client_id_
    std::map<std::string, Ptr> entries_;
    std::string desktop_client_id_;
};

// The process-wide registry.
extern ApiRegistry apiInstances;

}  // namespace tarvex
