#include "apis/api_registry.h"

#include <vector>

namespace tarvex {

ApiRegistry apiInstances;

ApiRegistry::Ptr ApiRegistry::get(const std::string& client_id) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(client_id);
    return it == entries_.end() ? nullptr : it->second;
}

void ApiRegistry::put(const std::string& client_id, Ptr api) {
    std::lock_guard lock(mutex_);
    entries_[client_id] = std::move(api);
}

std::pair<ApiRegistry::Ptr, bool> ApiRegistry::get_or_add(const std::string& client_id,
                                                          const std::function<Ptr()>& make) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(client_id);
    if (it != entries_.end())
        return {it->second, false};
    // make() runs under the lock, so two callers with one id can't both create an object. It must
    // not call the registry, whose mutex is not recursive. If it throws, nothing is registered.
    Ptr api = make();
    entries_[client_id] = api;
    return {api, true};
}

void ApiRegistry::remove(const std::string& client_id) {
    Ptr doomed;  // destroyed outside the lock
    // Has to follow `doomed`: locals are destroyed in reverse order, so the mutex is released
    // before the object goes.
    std::lock_guard lock(mutex_);
    auto it = entries_.find(client_id);
    if (it != entries_.end()) {
        doomed = std::move(it->second);
        entries_.erase(it);
    }
}

bool ApiRegistry::remove_if_same(const std::string& client_id, const Ptr& api) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(client_id);
    if (it == entries_.end() || it->second != api)
        return false;
    // The caller's `api` still holds the object, so erasing the entry doesn't destroy it under the
    // lock.
    entries_.erase(it);
    return true;
}

bool ApiRegistry::replace_if(const std::string& client_id, const Ptr& expected, Ptr api) {
    Ptr replaced;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    auto it = entries_.find(client_id);
    if (it != entries_.end() && it->second != expected)
        return false;
    Ptr& slot = entries_[client_id];
    replaced = std::move(slot);
    slot = std::move(api);
    return true;
}

bool ApiRegistry::retire(const std::string& client_id, const Ptr& api) {
    if (!api || !remove_if_same(client_id, api))
        return false;
    api->end_client();
    return true;
}

std::vector<std::pair<std::string, ApiRegistry::Ptr>> ApiRegistry::snapshot() const {
    std::lock_guard lock(mutex_);
    return {entries_.begin(), entries_.end()};
}

std::size_t ApiRegistry::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void ApiRegistry::set_desktop_client_id(std::string client_id) {
    std::lock_guard lock(mutex_);
    desktop_client_id_ = std::move(client_id);
}

std::string ApiRegistry::desktop_client_id() const {
    std::lock_guard lock(mutex_);
    return desktop_client_id_;
}

void ApiRegistry::close_sessions() {
    std::vector<Ptr> objects;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [client_id, api] : entries_)
            objects.push_back(api);
    }
    // Closing takes a while per session: never under the registry's lock.
    for (const Ptr& api : objects)
        api->close_sessions();
}

void ApiRegistry::clear() {
    std::map<std::string, Ptr> doomed;  // destroyed outside the lock
    {
        std::lock_guard lock(mutex_);
        doomed.swap(entries_);
    }
}

}  // namespace tarvex
