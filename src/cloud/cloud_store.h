#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tarvex {

// A failure of the database, carrying the backend's own text.
class StoreError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The account service's storage: JSON records addressed by (kind, id), each
// with an optional expiry time (Unix seconds; 0 never expires). An expired
// record reads as absent. Every call is one transaction, so a one-time record
// taken by take() is handed to exactly one caller and update() never loses a
// concurrent change. Any thread may call any member.
class CloudStore {
  public:
    using Json = nlohmann::ordered_json;
    // Gets the current record (absent: nullopt) and returns the new one
    // (nullopt: delete it). Throwing leaves the record as it was.
    using Change = std::function<std::optional<Json>(std::optional<Json>)>;

    virtual ~CloudStore() = default;

    virtual std::optional<Json> get(const std::string& kind, const std::string& id) = 0;
    // False, changing nothing, when a live record (kind, id) exists.
    virtual bool insert(const std::string& kind, const std::string& id, const Json& value,
                        std::int64_t expires = 0) = 0;
    virtual void put(const std::string& kind, const std::string& id, const Json& value,
                     std::int64_t expires = 0) = 0;
    virtual bool remove(const std::string& kind, const std::string& id) = 0;
    // Reads and deletes in one step.
    virtual std::optional<Json> take(const std::string& kind, const std::string& id) = 0;
    // Returns the record as the change left it. An expiry already set stays.
    virtual std::optional<Json> update(const std::string& kind, const std::string& id,
                                       const Change& change) = 0;
    // Live records of a kind whose id begins with `prefix`, ordered by id.
    virtual std::vector<std::pair<std::string, Json>> list(const std::string& kind,
                                                           const std::string& prefix) = 0;
    virtual void purge_expired() = 0;
};

// Opens the store a `--database` value names: a "postgresql://" or
// "postgres://" URL (with a pool of `connections`), or the path of an SQLite
// file (created 0600).
std::unique_ptr<CloudStore> open_cloud_store(const std::string& database, std::size_t connections = 32);

// Current Unix time in seconds.
std::int64_t unix_now();

}  // namespace tarvex
