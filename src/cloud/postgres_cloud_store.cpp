#include "cloud/postgres_cloud_store.h"

#include <libpq-fe.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <vector>

namespace tarvex {
namespace {

// Each entry brings the schema from version (index) to (index + 1). Append
// only: a released migration never changes.
const char* const kMigrations[] = {
    "CREATE TABLE records (kind TEXT NOT NULL, id TEXT NOT NULL, body TEXT NOT NULL,"
    " expires BIGINT NOT NULL DEFAULT 0, PRIMARY KEY (kind, id));"
    "CREATE INDEX records_expiry ON records (expires) WHERE expires > 0;",
};

// Server messages end with a newline.
std::string trimmed(const char* text) {
    std::string out = text ? text : "";
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// The statements of the data operations (in the order of
// PostgresCloudStore::Sql), prepared once on each connection
// (and again after it was reset): the server parses and plans them once.
struct Prepared {
    const char* name;
    const char* text;
};
const Prepared kStatements[] = {
    {"tx_begin", "BEGIN"},
    {"tx_commit", "COMMIT"},
    {"tx_get",
     "SELECT body, expires FROM records WHERE kind = $1 AND id = $2 AND (expires = 0 OR expires > $3)"},
    {"tx_get_for_update",
     "SELECT body, expires FROM records WHERE kind = $1 AND id = $2 AND (expires = 0 OR expires > $3)"
     " FOR UPDATE"},
    {"tx_lock", "SELECT pg_advisory_xact_lock(hashtext($1 || ' ' || $2))"},
    {"tx_upsert",
     "INSERT INTO records (kind, id, body, expires) VALUES ($1, $2, $3, $4)"
     " ON CONFLICT (kind, id) DO UPDATE SET body = excluded.body, expires = excluded.expires"},
    // An expired record does not block a new one with the same id.
    {"tx_insert",
     "INSERT INTO records (kind, id, body, expires) VALUES ($1, $2, $3, $4)"
     " ON CONFLICT (kind, id) DO UPDATE SET body = excluded.body, expires = excluded.expires"
     " WHERE records.expires <> 0 AND records.expires <= $5"},
    {"tx_delete", "DELETE FROM records WHERE kind = $1 AND id = $2"},
    // One statement: concurrent takers from other services get it once too.
    {"tx_take", "DELETE FROM records WHERE kind = $1 AND id = $2 RETURNING body, expires"},
    {"tx_list",
     "SELECT id, body FROM records WHERE kind = $1 AND substr(id, 1, length($2)) = $2"
     " AND (expires = 0 OR expires > $3) ORDER BY id COLLATE \"C\""},
    {"tx_purge", "DELETE FROM records WHERE expires <> 0 AND expires <= $1"},
};

}  // namespace

// In the order of kStatements.
enum class PostgresCloudStore::Sql {
    Begin,
    Commit,
    Get,
    GetForUpdate,
    Lock,
    Upsert,
    Insert,
    Delete,
    Take,
    List,
    Purge
};

// One pooled connection and whether the statements are prepared on it.
struct PostgresCloudStore::Connection {
    explicit Connection(PGconn* c) : conn(c) {}
    ~Connection() { PQfinish(conn); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    PGconn* conn;
    bool prepared = false;
};

// One statement's result; throws StoreError with the server's text unless the
// statement succeeded.
class PostgresCloudStore::Result {
  public:
    explicit Result(PGresult* result) : result_(result, &PQclear) {
        const ExecStatusType status = PQresultStatus(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            throw StoreError("PostgreSQL: " +
                             trimmed(result ? PQresultErrorMessage(result) : "no result (connection lost)"));
    }
    int rows() const { return PQntuples(result_.get()); }
    std::string text(int row, int column) const {
        return std::string(PQgetvalue(result_.get(), row, column),
                           static_cast<std::size_t>(PQgetlength(result_.get(), row, column)));
    }
    long long affected() const {
        const char* count = PQcmdTuples(result_.get());
        return count && *count ? std::stoll(count) : 0;
    }

  private:
    std::unique_ptr<PGresult, decltype(&PQclear)> result_;
};

PostgresCloudStore::PostgresCloudStore(const std::string& url, std::size_t connections) {
    for (std::size_t i = 0; i < std::max<std::size_t>(connections, 1); ++i) {
        PGconn* conn = PQconnectdb(url.c_str());
        if (PQstatus(conn) != CONNECTION_OK) {
            const std::string text = trimmed(PQerrorMessage(conn));
            PQfinish(conn);
            throw StoreError("Cannot connect to PostgreSQL: " + text);
        }
        // The server's notices ("already exists, skipping") are not ours to print.
        PQsetNoticeProcessor(
            conn, [](void*, const char*) {}, nullptr);
        connections_.push_back(std::make_unique<Connection>(conn));
        idle_.push_back(connections_.back().get());
    }
    migrate();
}

PostgresCloudStore::~PostgresCloudStore() = default;

// One connection of the pool, for one operation; returned on destruction.
class PostgresCloudStore::Lease {
  public:
    explicit Lease(PostgresCloudStore& store) : store_(store) {
        std::unique_lock lock(store.pool_mutex_);
        store.returned_.wait(lock, [&] { return !store.idle_.empty(); });
        connection_ = store.idle_.back();
        store.idle_.pop_back();
    }
    ~Lease() {
        {
            std::lock_guard lock(store_.pool_mutex_);
            store_.idle_.push_back(connection_);
        }
        store_.returned_.notify_one();
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Connection& get() const { return *connection_; }

  private:
    PostgresCloudStore& store_;
    Connection* connection_ = nullptr;
};

void PostgresCloudStore::ensure_connected(Connection& c) {
    if (PQstatus(c.conn) == CONNECTION_OK)
        return;
    c.prepared = false;  // a new session has no prepared statements
    PQreset(c.conn);
    if (PQstatus(c.conn) != CONNECTION_OK)
        throw StoreError("PostgreSQL connection lost: " + trimmed(PQerrorMessage(c.conn)));
}

PostgresCloudStore::Result PostgresCloudStore::run(Connection& c, const char* sql,
                                                   std::initializer_list<std::string> params) {
    ensure_connected(c);
    std::vector<const char*> values;
    for (const std::string& p : params)
        values.push_back(p.c_str());
    return Result(PQexecParams(c.conn, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                               nullptr, 0));
}

void PostgresCloudStore::prepare(Connection& c) {
    ensure_connected(c);
    if (c.prepared)
        return;
    for (const Prepared& statement : kStatements)
        Result prepared(PQprepare(c.conn, statement.name, statement.text, 0, nullptr));
    c.prepared = true;
}

PostgresCloudStore::Result PostgresCloudStore::exec(Connection& c, Sql sql,
                                                    std::initializer_list<std::string> params) {
    prepare(c);
    std::vector<const char*> values;
    for (const std::string& p : params)
        values.push_back(p.c_str());
    return Result(PQexecPrepared(c.conn, kStatements[static_cast<int>(sql)].name,
                                 static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0));
}

// Sends the steps at once and then reads their results: one round trip for
// all. A failed step aborts the ones after it; the first failure is thrown.
std::vector<PostgresCloudStore::Result> PostgresCloudStore::pipeline(Connection& c,
                                                                     std::initializer_list<Step> steps) {
    prepare(c);
    PGconn* conn = c.conn;
    std::vector<std::unique_ptr<PGresult, decltype(&PQclear)>> results;
    bool ok = PQenterPipelineMode(conn) == 1;
    for (const Step& step : steps) {
        std::vector<const char*> values;
        for (const std::string& p : step.params)
            values.push_back(p.c_str());
        ok = ok &&
             PQsendQueryPrepared(conn, kStatements[static_cast<int>(step.sql)].name,
                                 static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0) == 1;
    }
    ok = ok && PQpipelineSync(conn) == 1;
    for (std::size_t i = 0; ok && i < steps.size(); ++i) {
        PGresult* result = PQgetResult(conn);
        ok = result != nullptr;
        if (result)
            results.emplace_back(result, &PQclear);
        // Each step's results end with a null.
        while (PGresult* extra = PQgetResult(conn))
            PQclear(extra);
    }
    if (ok) {
        PGresult* sync = PQgetResult(conn);
        ok = sync && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
        PQclear(sync);
    }
    if (!ok || PQexitPipelineMode(conn) != 1) {
        const std::string text = trimmed(PQerrorMessage(conn));
        // Where the pipeline stands is unknown: start the session afresh
        // (which also ends its transaction).
        c.prepared = false;
        PQreset(conn);
        throw StoreError("PostgreSQL: " + (text.empty() ? std::string("connection lost") : text));
    }
    std::vector<Result> out;
    for (auto& result : results)
        out.emplace_back(result.release());  // throws at the first failed step; the rest are freed
    return out;
}

// Rolls back on the leased connection unless committed (a throw on the way).
class RollbackGuard {
  public:
    explicit RollbackGuard(PGconn* conn) : conn_(conn) {}
    ~RollbackGuard() {
        if (conn_)
            PQclear(PQexec(conn_, "ROLLBACK"));
    }
    RollbackGuard(const RollbackGuard&) = delete;
    RollbackGuard& operator=(const RollbackGuard&) = delete;
    void committed() { conn_ = nullptr; }

  private:
    PGconn* conn_;
};

void PostgresCloudStore::migrate() {
    Lease lease(*this);
    Connection& c = lease.get();
    run(c, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)", {});
    run(c, "BEGIN", {});
    RollbackGuard guard(c.conn);
    {
        // Serialises two services migrating the same database at once.
        run(c, "LOCK TABLE schema_version IN EXCLUSIVE MODE", {});
        Result current = run(c, "SELECT version FROM schema_version", {});
        int version = current.rows() ? std::stoi(current.text(0, 0)) : 0;
        if (current.rows() == 0)
            run(c, "INSERT INTO schema_version (version) VALUES (0)", {});
        const int latest = static_cast<int>(std::size(kMigrations));
        if (version > latest)
            throw StoreError("The database's schema (version " + std::to_string(version) +
                             ") is newer than this program knows (" + std::to_string(latest) + ")");
        for (; version < latest; ++version) {
            Result applied(PQexec(c.conn, kMigrations[version]));
            run(c, "UPDATE schema_version SET version = $1", {std::to_string(version + 1)});
        }
        run(c, "COMMIT", {});
        guard.committed();
    }
}

int PostgresCloudStore::schema_version() {
    Lease lease(*this);
    Result current = run(lease.get(), "SELECT version FROM schema_version", {});
    return current.rows() ? std::stoi(current.text(0, 0)) : 0;
}

std::optional<CloudStore::Json> PostgresCloudStore::get(const std::string& kind, const std::string& id) {
    Lease lease(*this);
    Result found = exec(lease.get(), Sql::Get, {kind, id, std::to_string(unix_now())});
    if (found.rows() == 0)
        return std::nullopt;
    return Json::parse(found.text(0, 0));
}

bool PostgresCloudStore::insert(const std::string& kind, const std::string& id, const Json& value,
                                std::int64_t expires) {
    Lease lease(*this);
    return exec(lease.get(), Sql::Insert,
                {kind, id, value.dump(), std::to_string(expires), std::to_string(unix_now())})
               .affected() > 0;
}

void PostgresCloudStore::put(const std::string& kind, const std::string& id, const Json& value,
                             std::int64_t expires) {
    Lease lease(*this);
    exec(lease.get(), Sql::Upsert, {kind, id, value.dump(), std::to_string(expires)});
}

bool PostgresCloudStore::remove(const std::string& kind, const std::string& id) {
    Lease lease(*this);
    return exec(lease.get(), Sql::Delete, {kind, id}).affected() > 0;
}

std::optional<CloudStore::Json> PostgresCloudStore::take(const std::string& kind, const std::string& id) {
    Lease lease(*this);
    Result taken = exec(lease.get(), Sql::Take, {kind, id});
    if (taken.rows() == 0)
        return std::nullopt;
    const std::int64_t expires = std::stoll(taken.text(0, 1));
    if (expires != 0 && expires <= unix_now())
        return std::nullopt;
    return Json::parse(taken.text(0, 0));
}

// One caller's change waiting for, or done by, a batch of its key.
struct PostgresCloudStore::PendingChange {
    const Change* change;
    std::optional<Json> result;
    std::exception_ptr error;
    bool done = false;
};

std::optional<CloudStore::Json> PostgresCloudStore::update(const std::string& kind, const std::string& id,
                                                           const Change& change) {
    // Changes of one key queue up; whoever finds no batch running takes the
    // whole queue into one transaction. Busy keys then cost one lock and
    // one commit per batch instead of per change (the row lock is held
    // across two round trips, which bounds a key's changes per second).
    const std::string key = kind + '\n' + id;
    PendingChange mine{&change, std::nullopt, nullptr};
    std::unique_lock lock(batch_mutex_);
    KeyQueue& queue = queues_[key];
    queue.waiting.push_back(&mine);
    batch_done_.wait(lock, [&] { return mine.done || !queue.running; });
    if (!mine.done) {
        std::vector<PendingChange*> batch;
        batch.swap(queue.waiting);
        queue.running = true;
        lock.unlock();
        apply_batch(kind, id, batch);
        lock.lock();
        queue.running = false;
        if (queue.waiting.empty())
            queues_.erase(key);
        batch_done_.notify_all();
    }
    if (mine.error)
        std::rethrow_exception(mine.error);
    return mine.result;
}

// Sets `done` on every change of the batch (under batch_mutex_, so that a
// waiter reads its result only once it is complete).
void PostgresCloudStore::apply_batch(const std::string& kind, const std::string& id,
                                     const std::vector<PendingChange*>& batch) {
    std::exception_ptr failure;
    try {
        Lease lease(*this);
        Connection& c = lease.get();
        prepare(c);
        RollbackGuard guard(c.conn);
        // Two round trips: begin, lock and read; then write and commit. FOR
        // UPDATE locks only a row that exists: the key's lock also orders
        // two changes that both start from no record (from another service
        // on the same database, too).
        std::vector<Result> read = pipeline(c, {{Sql::Begin, {}},
                                                {Sql::Lock, {kind, id}},
                                                {Sql::GetForUpdate, {kind, id, std::to_string(unix_now())}}});
        std::optional<Json> current;
        std::int64_t expires = 0;
        if (read[2].rows() > 0) {
            current = Json::parse(read[2].text(0, 0));
            expires = std::stoll(read[2].text(0, 1));
        }
        const std::optional<Json> before = current;
        for (PendingChange* pending : batch) {
            try {
                // A change that throws leaves the record as the one before
                // it left it.
                std::optional<Json> next = (*pending->change)(current);
                pending->result = next;
                current = std::move(next);
            } catch (...) {
                pending->error = std::current_exception();
            }
        }
        if (current != before || !current) {
            if (current)
                pipeline(c, {{Sql::Upsert, {kind, id, current->dump(), std::to_string(expires)}},
                             {Sql::Commit, {}}});
            else
                pipeline(c, {{Sql::Delete, {kind, id}}, {Sql::Commit, {}}});
        } else {
            pipeline(c, {{Sql::Commit, {}}});
        }
        guard.committed();
    } catch (...) {
        failure = std::current_exception();
    }
    std::lock_guard lock(batch_mutex_);
    for (PendingChange* pending : batch) {
        if (failure) {
            pending->error = failure;  // nothing of the batch was stored
            pending->result.reset();
        }
        pending->done = true;
    }
}

std::vector<std::pair<std::string, CloudStore::Json>> PostgresCloudStore::list(const std::string& kind,
                                                                               const std::string& prefix) {
    Lease lease(*this);
    Result found = exec(lease.get(), Sql::List, {kind, prefix, std::to_string(unix_now())});
    std::vector<std::pair<std::string, Json>> rows;
    for (int i = 0; i < found.rows(); ++i)
        rows.emplace_back(found.text(i, 0), Json::parse(found.text(i, 1)));
    return rows;
}

void PostgresCloudStore::purge_expired() {
    Lease lease(*this);
    exec(lease.get(), Sql::Purge, {std::to_string(unix_now())});
}

}  // namespace tarvex
