#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/cloud_store.h"

struct pg_conn;

namespace tarvex {

// CloudStore in a PostgreSQL database (libpq), for teams that want a
// replicated or shared database. The schema is brought up to date by
// numbered migrations when opened. A small pool of connections: each
// operation borrows one (a libpq connection serves one thread at a time) and
// waits while all are busy; a connection that broke is reset once before a
// statement fails. Any thread.
class PostgresCloudStore : public CloudStore {
  public:
    explicit PostgresCloudStore(const std::string& url, std::size_t connections = 8);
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
    class Lease;

    static Result run(pg_conn* conn, const char* sql, std::initializer_list<std::string> params);
    static void ensure_connected(pg_conn* conn);
    void migrate();
    std::optional<Json> read_locked(pg_conn* conn, const std::string& kind, const std::string& id,
                                    bool for_update, std::int64_t* expires);
    void write_locked(pg_conn* conn, const std::string& kind, const std::string& id, const Json& value,
                      std::int64_t expires);

    std::vector<pg_conn*> connections_;  // owned; fixed after construction
    std::mutex pool_mutex_;              // guards idle_
    std::condition_variable returned_;
    std::vector<pg_conn*> idle_;
};

}  // namespace tarvex
