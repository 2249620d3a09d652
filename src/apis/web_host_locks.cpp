#include "apis/web_host_locks.h"

#include <map>

namespace tarvex {

std::shared_ptr<std::mutex> web_host_write_mutex(const std::string& tbh) {
    static std::mutex registry_mutex;
    // One entry per web host ever written to: a handful per run.
    static std::map<std::string, std::shared_ptr<std::mutex>> registry;  // guarded by registry_mutex
    std::lock_guard lock(registry_mutex);
    std::shared_ptr<std::mutex>& entry = registry[tbh];
    if (!entry)
        entry = std::make_shared<std::mutex>();
    return entry;
}

}  // namespace tarvex
