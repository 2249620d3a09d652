/*
 * Keeps records as JSON text in one SQLite table, keyed by kind and id, with an expiry on the
 * scale of unix_now() where 0 means none. Public calls take mutex_ before they touch the
 * connection, then run cached statements through Statement handles, which must end before the lock
 * does. Reads skip a record once its expiry has come, though the row stays until it is deleted,
 * overwritten or purged. Calls that read and then write do both inside BEGIN IMMEDIATE, so no
 * other process can write in between.
 */
#include "cloud/sqlite_cloud_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvex {
namespace {

// Each entry brings the schema from version (index) to (index + 1). Append
// only: a released migration never changes.
const char* const kMigrations[] = {
    "CREATE TABLE records (kind TEXT NOT NULL, id TEXT NOT NULL, body TEXT NOT NULL,"
    " expires INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (kind, id));"
    "CREATE INDEX records_expiry ON records (expires) WHERE expires > 0;",
};

// The file is made owner-only before SQLite opens it; its journal files take
// the database file's mode.
void create_private_file(const std::string& path) {
    // The mode given to open() applies only to a file it creates, so fchmod() also narrows one
    // that already exists. A new file is left empty, which SQLite accepts as a database without
    // tables.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        throw StoreError("Cannot create " + path + ": " + std::strerror(errno));
    ::fchmod(fd, 0600);
    ::close(fd);
}

}  // namespace

// A cached prepared statement, bound and stepped under the store's mutex and
// reset when this handle goes (which also ends its read of the database).
class SqliteCloudStore::Statement {
  public:
    Statement(SqliteCloudStore& store, const char* sql) : store_(store) {
        // The lookup adds a null entry on first use, and prepare fills it through this reference.
        // If that fails, the entry is erased before fail() throws, so the next call prepares
        // afresh.
        sqlite3_stmt*& cached = store.statements_[sql];
        if (!cached && sqlite3_prepare_v3(store.conn_, sql, -1, SQLITE_PREPARE_PERSISTENT, &cached,
                                          nullptr) != SQLITE_OK) {
            store.statements_.erase(sql);
            store.fail("prepare");
        }
        stmt_ = cached;
    }
    ~Statement() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, const std::string& text) {
        sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bind(int index, std::int64_t value) {
        sqlite3_bind_int64(stmt_, index, value);
        return *this;
    }
    // True while a row is available.
    bool step() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc != SQLITE_DONE)
            store_.fail("step");
        return false;
    }
    std::string text(int column) const {
        // The text is fetched before its byte count, because the count refers to the converted
        // form. The pointer dies at the next step or reset, hence the copy; a NULL column gives an
        // empty string.
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        return data ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : "";
    }
    std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }

  private:
    SqliteCloudStore& store_;
    sqlite3_stmt* stmt_ = nullptr;
};

SqliteCloudStore::SqliteCloudStore(const std::string& path) {
    create_private_file(path);
    // The file exists by now, so SQLITE_OPEN_CREATE isn't needed. NOMUTEX turns off SQLite's own
    // locking of the connection, which makes mutex_ the only thing that keeps threads apart on it.
    if (sqlite3_open_v2(path.c_str(), &conn_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails: it carries the message and
        // still has to be closed.
        const std::string text = conn_ ? sqlite3_errmsg(conn_) : "out of memory";
        sqlite3_close(conn_);
        throw StoreError("Cannot open " + path + ": " + text);
    }
    sqlite3_busy_timeout(conn_, 5000);
    try {
        // In WAL mode, NORMAL syncs at checkpoints instead of at every
        // commit: a crash of the process loses nothing and the file stays
        // consistent; only a power cut or OS crash can roll back the last
        // commits before a checkpoint, never corrupt the database.
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=NORMAL");
        migrate();
    } catch (...) {
        // A constructor that throws gets no destructor call, so everything is released here.
        // Statements go first, because sqlite3_close() refuses a connection that still has some.
        for (auto& [sql, statement] : statements_)
            sqlite3_finalize(statement);
        sqlite3_close(conn_);
        throw;
    }
}

SqliteCloudStore::~SqliteCloudStore() {
    for (auto& [sql, statement] : statements_)
        sqlite3_finalize(statement);
    sqlite3_close(conn_);
}

void SqliteCloudStore::fail(const std::string& what) {
    throw StoreError("SQLite " + what + ": " + sqlite3_errmsg(conn_));
}

void SqliteCloudStore::exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(conn_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string text = message ? message : sqlite3_errmsg(conn_);
        sqlite3_free(message);
        throw StoreError("SQLite: " + text);
    }
}

int SqliteCloudStore::schema_version() {
    std::lock_guard lock(mutex_);
    Statement version(*this, "PRAGMA user_version");
    return version.step() ? static_cast<int>(version.integer(0)) : 0;
}

void SqliteCloudStore::migrate() {
    std::lock_guard lock(mutex_);
    // Taking the write lock before reading the version keeps two processes that open the file
    // together from running the same migration: the second waits, then reads the raised number.
    exec("BEGIN IMMEDIATE");
    try {
        int version = 0;
        {
            Statement current(*this, "PRAGMA user_version");
            if (current.step())
                version = static_cast<int>(current.integer(0));
        }
        const int latest = static_cast<int>(std::size(kMigrations));
        if (version > latest)
            throw StoreError("The database's schema (version " + std::to_string(version) +
                             ") is newer than this program knows (" + std::to_string(latest) + ")");
        for (; version < latest; ++version) {
            exec(kMigrations[version]);
            exec(("PRAGMA user_version = " + std::to_string(version + 1)).c_str());
        }
        exec("COMMIT");
    } catch (...) {
        // Called directly rather than through exec(), which could throw and hide the original
        // error. SQLite may already have rolled back by itself; this then fails without effect.
        sqlite3_exec(conn_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// The caller holds mutex_. A record with expires 100 is found at time 99 but not at 100, the
// moment from which purge_expired() deletes it.
std::optional<std::string> SqliteCloudStore::read_locked(const std::string& kind, const std::string& id) {
    Statement select(*this,
                     "SELECT body FROM records WHERE kind = ? AND id = ? AND (expires = 0 OR expires > ?)");
    select.bind(1, kind).bind(2, id).bind(3, unix_now());
    if (!select.step())
        return std::nullopt;
    return select.text(0);
}

void SqliteCloudStore::write_locked(const std::string& kind, const std::string& id, const std::string& body,
                                    std::int64_t expires) {
    Statement upsert(
        *this,
        "INSERT INTO records (kind, id, body, expires) VALUES (?, ?, ?, ?)"
        " ON CONFLICT (kind, id) DO UPDATE SET body = excluded.body, expires = excluded.expires");
    upsert.bind(1, kind).bind(2, id).bind(3, body).bind(4, expires);
    upsert.step();
}

bool SqliteCloudStore::remove_locked(const std::string& kind, const std::string& id) {
    Statement erase(*this, "DELETE FROM records WHERE kind = ? AND id = ?");
    erase.bind(1, kind).bind(2, id);
    erase.step();
    return sqlite3_changes(conn_) > 0;
}

std::optional<CloudStore::Json> SqliteCloudStore::get(const std::string& kind, const std::string& id) {
    std::optional<std::string> body;
    {
        std::lock_guard lock(mutex_);
        body = read_locked(kind, id);
    }
    if (!body)
        return std::nullopt;
    return Json::parse(*body);
}

bool SqliteCloudStore::insert(const std::string& kind, const std::string& id, const Json& value,
                              std::int64_t expires) {
    const std::string body = value.dump();
    std::lock_guard lock(mutex_);
    // An expired record does not block a new one with the same id.
    Statement upsert(*this,
                     "INSERT INTO records (kind, id, body, expires) VALUES (?, ?, ?, ?)"
                     " ON CONFLICT (kind, id) DO UPDATE SET body = excluded.body, expires = excluded.expires"
                     " WHERE records.expires <> 0 AND records.expires <= ?");
    upsert.bind(1, kind).bind(2, id).bind(3, body).bind(4, expires).bind(5, unix_now());
    upsert.step();
    // Zero when a live record with this id made the WHERE false and nothing was written; one for a
    // new row or a replaced expired one.
    return sqlite3_changes(conn_) > 0;
}

void SqliteCloudStore::put(const std::string& kind, const std::string& id, const Json& value,
                           std::int64_t expires) {
    const std::string body = value.dump();
    std::lock_guard lock(mutex_);
    write_locked(kind, id, body, expires);
}

bool SqliteCloudStore::remove(const std::string& kind, const std::string& id) {
    std::lock_guard lock(mutex_);
    return remove_locked(kind, id);
}

std::optional<CloudStore::Json> SqliteCloudStore::take(const std::string& kind, const std::string& id) {
    std::optional<std::string> found;
    {
        std::lock_guard lock(mutex_);
        exec("BEGIN IMMEDIATE");
        try {
            found = read_locked(kind, id);
            // Expiry isn't tested here, so an expired record is deleted too, although the caller
            // gets nothing.
            remove_locked(kind, id);
            exec("COMMIT");
        } catch (...) {
            sqlite3_exec(conn_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }
    if (!found)
        return std::nullopt;
    return Json::parse(*found);
}

std::optional<CloudStore::Json> SqliteCloudStore::update(const std::string& kind, const std::string& id,
                                                         const Change& change) {
    // Held while change runs, so change must not call this store: the mutex isn't recursive.
    std::lock_guard lock(mutex_);
    exec("BEGIN IMMEDIATE");
    try {
        // Stays 0 when the record is absent or expired, so one that change creates has no expiry;
        // a live record keeps its own.
        std::int64_t expires = 0;
        std::optional<Json> current;
        {
            Statement select(*this,
                             "SELECT body, expires FROM records WHERE kind = ? AND id = ?"
                             " AND (expires = 0 OR expires > ?)");
            select.bind(1, kind).bind(2, id).bind(3, unix_now());
            if (select.step()) {
                current = Json::parse(select.text(0));
                expires = select.integer(1);
            }
        }
        // If change throws, the rollback below leaves the record as it was. An empty result
        // deletes the record.
        std::optional<Json> next = change(current);
        if (next)
            write_locked(kind, id, next->dump(), expires);
        else
            remove_locked(kind, id);
        exec("COMMIT");
        return next;
    } catch (...) {
        sqlite3_exec(conn_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

std::vector<std::pair<std::string, CloudStore::Json>> SqliteCloudStore::list(const std::string& kind,
                                                                             const std::string& prefix) {
    std::vector<std::pair<std::string, std::string>> texts;
    {
        std::lock_guard lock(mutex_);
        // substr() rather than LIKE: ids may hold '%' and '_'.
        Statement select(*this,
                         "SELECT id, body FROM records WHERE kind = ? AND substr(id, 1, length(?)) = ?"
                         " AND (expires = 0 OR expires > ?) ORDER BY id");
        // The prefix is bound twice, for its length and for the comparison: with "ab", the id
        // "abc" is cut to "ab" and matches. An empty prefix cuts each id to empty text and so
        // matches them all.
        select.bind(1, kind).bind(2, prefix).bind(3, prefix).bind(4, unix_now());
        while (select.step())
            texts.emplace_back(select.text(0), select.text(1));
    }
    std::vector<std::pair<std::string, Json>> rows;
    rows.reserve(texts.size());
    for (auto& [id, body] : texts)
        rows.emplace_back(std::move(id), Json::parse(body));
    return rows;
}

void SqliteCloudStore::purge_expired() {
    std::lock_guard lock(mutex_);
    Statement erase(*this, "DELETE FROM records WHERE expires <> 0 AND expires <= ?");
    erase.bind(1, unix_now());
    erase.step();
}

}  // namespace tarvex
