#pragma once

#include <sqlite3.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "cloud/cloud_store.h"

namespace tarvex {

// CloudStore in one SQLite file: WAL journal, busy time-out, schema brought
// up to date by numbered migrations when opened. One connection, used under
// a mutex: SQLite orders writers anyway, and a shared connection keeps
// transactions short; its statements are prepared once and reused. Records
// are parsed and serialised outside the mutex (only a change function runs
// under it), so every holder keeps it for a few statements' time and a
// holder that the scheduler pauses stalls the others as briefly as can be.
// Any thread.
class SqliteCloudStore : public CloudStore {
  public:
    explicit SqliteCloudStore(const std::string& path);
    ~SqliteCloudStore() override;

    SqliteCloudStore(const SqliteCloudStore&) = delete;
    SqliteCloudStore& operator=(const SqliteCloudStore&) = delete;

    std::optional<Json> get(const std::string& kind, const std::string& id) override;
    bool insert(const std::string& kind, const std::string& id, const Json& value,
                std::int64_t expires) override;
    void put(const std::string& kind, const std::string& id, const Json& value,
             std::int64_t expires) override;
    bool remove(const std::string& kind, const std::string& id) override;
    std::optional<Json> take(const std::string& kind, const std::string& id) override;
    std::optional<Json> update(const std::string& kind, const std::string& id, const Change& change) override;
    std::vector<std::pair<std::string, Json>> list(const std::string& kind,
                                                   const std::string& prefix) override;
    void purge_expired() override;

    int schema_version();

  private:
    class Statement;

    void exec(const char* sql);
    void migrate();
    // The record's JSON text.
    std::optional<std::string> read_locked(const std::string& kind, const std::string& id);
    void write_locked(const std::string& kind, const std::string& id, const std::string& body,
                      std::int64_t expires);
    bool remove_locked(const std::string& kind, const std::string& id);
    [[noreturn]] void fail(const std::string& what);

    std::mutex mutex_;  // guards conn_, statements_ and every statement on it
    sqlite3* conn_ = nullptr;
    // Prepared once per SQL text (keyed by the literal's address).
    std::unordered_map<const char*, sqlite3_stmt*> statements_;
};

}  // namespace tarvex
