#include "cloud/postgres_cloud_store.h"

#include <libpq-fe.h>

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

PostgresCloudStore::PostgresCloudStore(const std::string& url) {
    conn_ = PQconnectdb(url.c_str());
    if (PQstatus(conn_) != CONNECTION_OK) {
        const std::string text = trimmed(PQerrorMessage(conn_));
        PQfinish(conn_);
        throw StoreError("Cannot connect to PostgreSQL: " + text);
    }
    // The server's notices ("already exists, skipping") are not ours to print.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
    try {
        migrate();
    } catch (...) {
        PQfinish(conn_);
        throw;
    }
}

PostgresCloudStore::~PostgresCloudStore() {
    PQfinish(conn_);
}

void PostgresCloudStore::ensure_connected() {
    if (PQstatus(conn_) == CONNECTION_OK)
        return;
    PQreset(conn_);
    if (PQstatus(conn_) != CONNECTION_OK)
        throw StoreError("PostgreSQL connection lost: " + trimmed(PQerrorMessage(conn_)));
}

PostgresCloudStore::Result PostgresCloudStore::run(const char* sql,
                                                   std::initializer_list<std::string> params) {
    ensure_connected();
    std::vector<const char*> values;
    for (const std::string& p : params)
        values.push_back(p.c_str());
    return Result(PQexecParams(conn_, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr,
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
    std::lock_guard lock(mutex_);
    run("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)", {});
    run("BEGIN", {});
    RollbackGuard guard(conn_);
    {
        // Serialises two services migrating the same database at once.
        run("LOCK TABLE schema_version IN EXCLUSIVE MODE", {});
        Result current = run("SELECT version FROM schema_version", {});
        int version = current.rows() ? std::stoi(current.text(0, 0)) : 0;
        if (current.rows() == 0)
            run("INSERT INTO schema_version (version) VALUES (0)", {});
        const int latest = static_cast<int>(std::size(kMigrations));
        if (version > latest)
            throw StoreError("The database's schema (version " + std::to_string(version) +
                             ") is newer than this program knows (" + std::to_string(latest) + ")");
        for (; version < latest; ++version) {
            Result applied(PQexec(conn_, kMigrations[version]));
            run("UPDATE schema_version SET version = $1", {std::to_string(version + 1)});
        }
        run("COMMIT", {});
        guard.committed();
    }
}

int PostgresCloudStore::schema_version() {
    std::lock_guard lock(mutex_);
    Result current = run("SELECT version FROM schema_version", {});
    return current.rows() ? std::stoi(current.text(0, 0)) : 0;
}

std::optional<CloudStore::Json> PostgresCloudStore::read_locked(const std::string& kind,
                                                                const std::string& id, bool for_update,
                                                                std::int64_t* expires) {
    Result found = run(for_update ? "SELECT body, expires FROM records WHERE kind = $1 AND id = $2"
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

void PostgresCloudStore::write_locked(const std::string& kind, const std::string& id, const Json& value,
                                      std::int64_t expires) {
    run("INSERT INTO records (kind, id, body, expires) VALUES ($1, $2, $3, $4)"
        " ON CONFLICT (kind, id) DO UPDATE SET body = excluded.body, expires = excluded.expires",
        {kind, id, value.dump(), std::to_string(expires)});
}

std::optional<CloudStore::Json> PostgresCloudStore::get(const std::string& kind, const std::string& id) {
    std::lock_guard lock(mutex_);
    return read_locked(kind, id, false, nullptr);
}

bool PostgresCloudStore::insert(const std::string& kind, const std::string& id, const Json& value,
                                std::int64_t expires) {
    std::lock_guard lock(mutex_);
    // An expired record does not block a new one with the same id.
    Result inserted =
        run("INSERT INTO records (kind, id, body, expires) VALUES ($1, $2, $3, $4)"
            " ON CONFLICT (kind, id) DO UPDATE SET body = excluded.body, expires = excluded.expires"
            " WHERE records.expires <> 0 AND records.expires <= $5",
            {kind, id, value.dump(), std::to_string(expires), std::to_string(unix_now())});
    return inserted.affected() > 0;
}

void PostgresCloudStore::put(const std::string& kind, const std::string& id, const Json& value,
                             std::int64_t expires) {
    std::lock_guard lock(mutex_);
    write_locked(kind, id, value, expires);
}

bool PostgresCloudStore::remove(const std::string& kind, const std::string& id) {
    std::lock_guard lock(mutex_);
    return run("DELETE FROM records WHERE kind = $1 AND id = $2", {kind, id}).affected() > 0;
}

std::optional<CloudStore::Json> PostgresCloudStore::take(const std::string& kind, const std::string& id) {
    std::lock_guard lock(mutex_);
    // One statement: concurrent takers from other services get it once too.
    Result taken = run("DELETE FROM records WHERE kind = $1 AND id = $2 RETURNING body, expires", {kind, id});
    if (taken.rows() == 0)
        return std::nullopt;
    const std::int64_t expires = std::stoll(taken.text(0, 1));
    if (expires != 0 && expires <= unix_now())
        return std::nullopt;
    return Json::parse(taken.text(0, 0));
}

std::optional<CloudStore::Json> PostgresCloudStore::update(const std::string& kind, const std::string& id,
                                                           const Change& change) {
    std::lock_guard lock(mutex_);
    std::optional<Json> next;
    run("BEGIN", {});
    RollbackGuard guard(conn_);
    {
        std::int64_t expires = 0;
        std::optional<Json> current = read_locked(kind, id, true, &expires);
        next = change(current);
        if (next)
            write_locked(kind, id, *next, expires);
        else
            run("DELETE FROM records WHERE kind = $1 AND id = $2", {kind, id});
        run("COMMIT", {});
        guard.committed();
    }
    return next;
}

std::vector<std::pair<std::string, CloudStore::Json>> PostgresCloudStore::list(const std::string& kind,
                                                                               const std::string& prefix) {
    std::lock_guard lock(mutex_);
    Result found =
        run("SELECT id, body FROM records WHERE kind = $1 AND substr(id, 1, length($2)) = $2"
            " AND (expires = 0 OR expires > $3) ORDER BY id COLLATE \"C\"",
            {kind, prefix, std::to_string(unix_now())});
    std::vector<std::pair<std::string, Json>> rows;
    for (int i = 0; i < found.rows(); ++i)
        rows.emplace_back(found.text(i, 0), Json::parse(found.text(i, 1)));
    return rows;
}

void PostgresCloudStore::purge_expired() {
    std::lock_guard lock(mutex_);
    run("DELETE FROM records WHERE expires <> 0 AND expires <= $1", {std::to_string(unix_now())});
}

}  // namespace tarvex
