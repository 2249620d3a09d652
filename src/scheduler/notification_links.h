#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tarvex {

// The links of sent notifications (`noti_cache`): a notification's signature
// -> the log id it is about. In memory only and bounded: when full, the
// oldest link is dropped. Any thread; one lock guards the entries.
class NotificationLinks {
  public:
    static constexpr std::size_t kDefaultCapacity = 10'000;

    explicit NotificationLinks(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

    void remember(const std::string& signature, const nlohmann::ordered_json& mid);
    std::optional<nlohmann::ordered_json> find(const std::string& signature) const;
    std::size_t size() const;

  private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;  // guards links_ and order_
    std::map<std::string, nlohmann::ordered_json> links_;
    std::deque<std::string> order_;  // signatures, oldest first
};

// The process-wide links.
NotificationLinks& noti_cache();

}  // namespace tarvex
