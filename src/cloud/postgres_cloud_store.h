#pragma once

#include <mutex>
#include <string>

#include "cloud/cloud_store.h"

struct pg_conn;

namespace tarvex {

// CloudStore in a PostgreSQL database (libpq), for teams that want a
// replicated or shared database. The schema is brought up to date by
// numbered migrations when opened. One connection, used under a mutex (a
// libpq connection serves one query at a time); a connection that broke is
// reset once before a statement fails. Any thread.
class PostgresCloudStore : public CloudStore {
  public:
    explicit PostgresCloudStore(const std::string& url);
    ~PostgresCloudStore() override;

    PostgresCloudStore(const PostgresCloudStore&) = delete;
    PostgresCloudStore& operator=(const PostgresCloudStore&) = delete;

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
    class Result;

    Result run(const char* sql, std::initializer_list<std::string> params);
    void migrate();
    void ensure_connected();
    std::optional<Json> read_locked(const std::string& kind, const std::string& id, bool for_update,
                                    std::int64_t* expires);
    void write_locked(const std::string& kind, const std::string& id, const Json& value,
                      std::int64_t expires);

    std::mutex mutex_;  // guards conn_ and every statement on it
    pg_conn* conn_ = nullptr;
};

}  // namespace tarvex
