#include "cloud/postgres_cloud_store.h"

#include <libpq-fe.h>

#include <algorithm>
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

}  // namespace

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
    try {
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
            connections_.push_back(conn);
        }
        idle_ = connections_;
        migrate();
    } catch (...) {
        for (PGconn* conn : connections_)
            PQfinish(conn);
        throw;
    }
}

PostgresCloudStore::~PostgresCloudStore() {
    for (PGconn* conn : connections_)
        PQfinish(conn);
}

// One connection of the pool, for one operation; returned on destruction.
class PostgresCloudStore::Lease {
  public:
    explicit Lease(PostgresCloudStore& store) : store_(store) {
        std::unique_lock lock(store.pool_mutex_);
        store.returned_.wait(lock, [&] { return !store.idle_.empty(); });
        conn_ = store.idle_.back();
        store.idle_.pop_back();
    }
    ~Lease() {
        {
            std::lock_guard lock(store_.pool_mutex_);
            store_.idle_.push_back(conn_);
        }
        store_.returned_.notify_one();
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    PGconn* get() const { return conn_; }

  private:
    PostgresCloudStore& store_;
    PGconn* conn_ = nullptr;
};

void PostgresCloudStore::ensure_connected(PGconn* conn) {
    if (PQstatus(conn) == CONNECTION_OK)
        return;
    PQreset(conn);
    if (PQstatus(conn) != CONNECTION_OK)
        throw StoreError("PostgreSQL connection lost: " + trimmed(PQerrorMessage(conn)));
}

PostgresCloudStore::Result PostgresCloudStore::run(PGconn* conn, const char* sql,
                                                   std::initializer_list<std::string> params) {
    ensure_connected(conn);
    std::vector<const char*> values;
    for (const std::string& p : params)
        values.push_back(p.c_str());
    return Result(PQexecParams(conn, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                               nullptr, 0));
}

// Rolls back on the locked connection unless committed (a throw on the way).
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
    PGconn* conn = lease.get();
    run(conn, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)", {});
    run(conn, "BEGIN", {});
    RollbackGuard guard(conn);
    {
        // Serialises two services migrating the same database at once.
        run(conn, "LOCK TABLE schema_version IN EXCLUSIVE MODE", {});
        Result current = run(conn, "SELECT version FROM schema_version", {});
        int version = current.rows() ? std::stoi(current.text(0, 0)) : 0;
        if (current.rows() == 0)
            run(conn, "INSERT INTO schema_version (version) VALUES (0)", {});
        const int latest = static_cast<int>(std::size(kMigrations));
        if (version > latest)
            throw StoreError("The database's schema (version " + std::to_string(version) +
                             ") is newer than this program knows (" + std::to_string(latest) + ")");
        for (; version < latest; ++version) {
            Result applied(PQexec(conn, kMigrations[version]));
            run(conn, "UPDATE schema_version SET version = $1", {std::to_string(version + 1)});
        }
        run(conn, "COMMIT", {});
        guard.committed();
    }
}

int PostgresCloudStore::schema_version() {
    Lease lease(*this);
    PGconn* conn = lease.get();
    Result current = run(conn, "SELECT version FROM schema_version", {});
    return current.rows() ? std::stoi(current.text(0, 0)) : 0;
}

std::optional<CloudStore::Json> PostgresCloudStore::read_locked(PGconn* conn, const std::string& kind,
                                                                const std::string& id, bool for_update,
                                                                std::int64_t* expires) {
    Result found = run(conn,
                       for_update ? "SELECT body, expires FROM records WHERE kind = $1 AND id = $2"
                                    " AND (expires = 0 OR expires > $3) FOR UPDATE"
                                  : "SELECT body, expires FROM records WHERE kind = $1 AND id = $2"
                                    " AND (expires = 0 OR expires > $3)",
                       {kind, id, std::to_string(unix_now())});
    if (found.rows() == 0)
        return std::nullopt;
    if (expires)
        *expires = std::stoll(found.text(0, 1));
    return Json::parse(found.text(0, 0));
}

void PostgresCloudStore::write_locked(PGconn* conn, const std::string& kind, const std::string& id,
                                      const Json& value, std::int64_t expires) {
    run(conn,
        "INSERT INTO records (kind, id, body, expires) VALUES ($1, $2, $3, $4)"
        " ON CONFLICT (kind, id) DO UPDATE SET body = excluded.body, expires = excluded.expires",
        {kind, id, value.dump(), std::to_string(expires)});
}

std::optional<CloudStore::Json> PostgresCloudStore::get(const std::string& kind, const std::string& id) {
    Lease lease(*this);
    PGconn* conn = lease.get();
    return read_locked(conn, kind, id, false, nullptr);
}

bool PostgresCloudStore::insert(const std::string& kind, const std::string& id, const Json& value,
                                std::int64_t expires) {
    Lease lease(*this);
    PGconn* conn = lease.get();
    // An expired record does not block a new one with the same id.
    Result inserted =
        run(conn,
            "INSERT INTO records (kind, id, body, expires) VALUES ($1, $2, $3, $4)"
            " ON CONFLICT (kind, id) DO UPDATE SET body = excluded.body, expires = excluded.expires"
            " WHERE records.expires <> 0 AND records.expires <= $5",
            {kind, id, value.dump(), std::to_string(expires), std::to_string(unix_now())});
    return inserted.affected() > 0;
}

void PostgresCloudStore::put(const std::string& kind, const std::string& id, const Json& value,
                             std::int64_t expires) {
    Lease lease(*this);
    PGconn* conn = lease.get();
    write_locked(conn, kind, id, value, expires);
}

bool PostgresCloudStore::remove(const std::string& kind, const std::string& id) {
    Lease lease(*this);
    PGconn* conn = lease.get();
    return run(conn, "DELETE FROM records WHERE kind = $1 AND id = $2", {kind, id}).affected() > 0;
}

std::optional<CloudStore::Json> PostgresCloudStore::take(const std::string& kind, const std::string& id) {
    Lease lease(*this);
    PGconn* conn = lease.get();
    // One statement: concurrent takers from other services get it once too.
    Result taken =
        run(conn, "DELETE FROM records WHERE kind = $1 AND id = $2 RETURNING body, expires", {kind, id});
    if (taken.rows() == 0)
        return std::nullopt;
    const std::int64_t expires = std::stoll(taken.text(0, 1));
    if (expires != 0 && expires <= unix_now())
        return std::nullopt;
    return Json::parse(taken.text(0, 0));
}

std::optional<CloudStore::Json> PostgresCloudStore::update(const std::string& kind, const std::string& id,
                                                           const Change& change) {
    Lease lease(*this);
    PGconn* conn = lease.get();
    std::optional<Json> next;
    run(conn, "BEGIN", {});
    RollbackGuard guard(conn);
    {
        std::int64_t expires = 0;
        // FOR UPDATE locks only a row that exists: the key's lock also orders
        // two changes that both start from no record.
        run(conn, "SELECT pg_advisory_xact_lock(hashtext($1 || ' ' || $2))", {kind, id});
        std::optional<Json> current = read_locked(conn, kind, id, true, &expires);
        next = change(current);
        if (next)
            write_locked(conn, kind, id, *next, expires);
        else
            run(conn, "DELETE FROM records WHERE kind = $1 AND id = $2", {kind, id});
        run(conn, "COMMIT", {});
        guard.committed();
    }
    return next;
}

std::vector<std::pair<std::string, CloudStore::Json>> PostgresCloudStore::list(const std::string& kind,
                                                                               const std::string& prefix) {
    Lease lease(*this);
    PGconn* conn = lease.get();
    Result found = run(conn,
                       "SELECT id, body FROM records WHERE kind = $1 AND substr(id, 1, length($2)) = $2"
                       " AND (expires = 0 OR expires > $3) ORDER BY id COLLATE \"C\"",
                       {kind, prefix, std::to_string(unix_now())});
    std::vector<std::pair<std::string, Json>> rows;
    for (int i = 0; i < found.rows(); ++i)
        rows.emplace_back(found.text(i, 0), Json::parse(found.text(i, 1)));
    return rows;
}

void PostgresCloudStore::purge_expired() {
    Lease lease(*this);
    PGconn* conn = lease.get();
    run(conn, "DELETE FROM records WHERE expires <> 0 AND expires <= $1", {std::to_string(unix_now())});
}

}  // namespace tarvex
