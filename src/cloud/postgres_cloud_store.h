#pragma once

#include <condition_variable>
#include <initializer_list>
#include <map>
#include <memory>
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
// statement fails. Statements are prepared once per connection, an update
// sends its statements in two pipelined batches, and concurrent updates of
// one record are applied together in one transaction, so the round trips to
// the server stay few. Any thread.
class PostgresCloudStore : public CloudStore {
  public:
    // Every request thread of the service may want a connection at once: a
    // pool smaller than the busy ones makes requests queue for it.
    explicit PostgresCloudStore(const std::string& url, std::size_t connections = 32);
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
    struct Connection;
    enum class Sql;
    struct Step {
        Sql sql;
        std::vector<std::string> params;
    };

    static void ensure_connected(Connection& c);
    static Result run(Connection& c, const char* sql, std::initializer_list<std::string> params);
    static void prepare(Connection& c);
    static Result exec(Connection& c, Sql sql, std::initializer_list<std::string> params);
    static std::vector<Result> pipeline(Connection& c, std::initializer_list<Step> steps);
    void migrate();
    struct PendingChange;
    void apply_batch(const std::string& kind, const std::string& id,
                     const std::vector<PendingChange*>& batch);

    std::vector<std::unique_ptr<Connection>> connections_;  // fixed after construction
    std::mutex pool_mutex_;                                 // guards idle_
    std::condition_variable returned_;
    std::vector<Connection*> idle_;

    // Changes waiting per key (kind + '\n' + id), and whether a batch of
    // that key is being applied.
    struct KeyQueue {
        std::vector<PendingChange*> waiting;
        bool running = false;
    };
    std::mutex batch_mutex_;  // guards queues_ and every PendingChange in them
    std::condition_variable batch_done_;
    std::map<std::string, KeyQueue> queues_;
};

}  // namespace tarvex
