/*
 * Runs SQL on one SQLite connection, taking parameters and giving rows as JSON. query, insert and
 * update go through run, which prepares, binds, and steps to the end, collecting rows only when
 * given a place for them. insert and update then read their result from the connection, so it must
 * be read before another statement runs there. SQLite's error codes become exceptions in fail.
 */
#include "tools/sqlite_db.h"

namespace tarvex {

SQLiteDB::SQLiteDB(std::string db_path, std::chrono::milliseconds busy_wait)
    : db_path_(std::move(db_path)), busy_wait_(busy_wait) {
    int rc = sqlite3_open_v2(db_path_.c_str(), &conn_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the error text and has to be
        // closed. It is closed here because the destructor does not run when a constructor throws.
        // The handle is null only when SQLite could not allocate it.
        std::string text = conn_ ? sqlite3_errmsg(conn_) : sqlite3_errstr(rc);
        sqlite3_close(conn_);
        conn_ = nullptr;
        throw SQLiteError("cannot open database " + db_path_ + ": " + text);
    }
    sqlite3_busy_timeout(conn_, static_cast<int>(busy_wait_.count()));
}

SQLiteDB::~SQLiteDB() {
    close();
}

void SQLiteDB::close() {
    if (conn_) {
        // Clearing the pointer makes a second close do nothing and lets run refuse later
        // statements.
        sqlite3_close_v2(conn_);
        conn_ = nullptr;
    }
}

// The text comes from the connection's latest error, so call this before any other SQLite call can
// replace it. It is copied before the throw, and thus before unwinding finalizes the statement.
void SQLiteDB::fail(const std::string& what, int code) const {
    std::string text = conn_ ? sqlite3_errmsg(conn_) : sqlite3_errstr(code);
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED) {
        text += " (gave up after waiting " + std::to_string(busy_wait_.count()) + " ms for the lock)";
    }
    throw SQLiteError(what + " on " + db_path_ + ": " + text);
}

SQLiteDB::Statement SQLiteDB::run(const std::string& sql, const nlohmann::json& params,
                                  nlohmann::ordered_json* rows) {
    if (!conn_)
        throw SQLiteError("database " + db_path_ + " is closed");
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(conn_, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
    // Owned from here on, so every throw below finalizes it. After a failed prepare raw is null
    // and the deleter is not called.
    Statement stmt(raw);
    if (rc != SQLITE_OK)
        fail("cannot prepare statement", rc);
    // Null is accepted as an empty list, since looping over a null JSON value visits nothing.
    if (!params.is_null() && !params.is_array())
        throw SQLiteError("statement parameters must be a list");

    // SQLite numbers parameters from 1. Placeholders left without a value read as NULL, while a
    // value too many makes its bind call fail with a range error.
    int index = 1;
    for (const auto& p : params) {
        if (p.is_null()) {
            rc = sqlite3_bind_null(raw, index);
        } else if (p.is_boolean()) {
            rc = sqlite3_bind_int64(raw, index, p.get<bool>() ? 1 : 0);
        } else if (p.is_number_integer()) {
            rc = sqlite3_bind_int64(raw, index, p.get<long long>());
        } else if (p.is_number_float()) {
            rc = sqlite3_bind_double(raw, index, p.get<double>());
        } else if (p.is_string()) {
            const auto& s = p.get_ref<const std::string&>();
            rc = sqlite3_bind_text(raw, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        } else if (p.is_binary()) {
            const auto& b = p.get_binary();
            rc = sqlite3_bind_blob(raw, index, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
        } else {
            // Lists and objects are stored as their JSON text. The dumped string dies at the end
            // of this statement, so SQLite has to take its own copy, which SQLITE_TRANSIENT
            // requests.
            rc = sqlite3_bind_text(raw, index, p.dump().c_str(), -1, SQLITE_TRANSIENT);
        }
        if (rc != SQLITE_OK)
            fail("cannot bind parameter " + std::to_string(index), rc);
        ++index;
    }

    while (true) {
        rc = sqlite3_step(raw);
        if (rc == SQLITE_DONE)
            break;
        if (rc != SQLITE_ROW)
            fail("statement failed", rc);
        // Rows nobody wants are still stepped over, so that the statement runs to completion.
        if (!rows)
            continue;
        nlohmann::ordered_json row = nlohmann::ordered_json::object();
        int columns = sqlite3_column_count(raw);
        for (int c = 0; c < columns; ++c) {
            // Columns sharing a name share one key, and the last one wins; an alias in the SQL
            // keeps them apart.
            const char* name = sqlite3_column_name(raw, c);
            switch (sqlite3_column_type(raw, c)) {
                case SQLITE_INTEGER:
                    row[name] = sqlite3_column_int64(raw, c);
                    break;
                case SQLITE_FLOAT:
                    row[name] = sqlite3_column_double(raw, c);
                    break;
                case SQLITE_TEXT:
                    // The explicit length keeps text that contains zero bytes whole.
                    row[name] = std::string(reinterpret_cast<const char*>(sqlite3_column_text(raw, c)),
                                            static_cast<std::size_t>(sqlite3_column_bytes(raw, c)));
                    break;
                case SQLITE_BLOB: {
                    auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(raw, c));
                    // For an empty blob SQLite returns a null pointer and length 0, which gives an
                    // empty vector.
                    std::vector<std::uint8_t> bytes(data, data + sqlite3_column_bytes(raw, c));
                    row[name] = nlohmann::ordered_json::binary(std::move(bytes));
                    break;
                }
                // SQL NULL arrives here.
                default:
                    row[name] = nullptr;
                    break;
            }
        }
        rows->push_back(std::move(row));
    }
    return stmt;
}

nlohmann::ordered_json SQLiteDB::query(const std::string& sql, const nlohmann::json& params) {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    run(sql, params, &rows);
    return rows;
}

long long SQLiteDB::insert(const std::string& sql, const nlohmann::json& params) {
    // The returned statement is discarded and so finalized at the end of this line, before the id
    // is read.
    run(sql, params, nullptr);
    // If the statement inserted nothing, as INSERT OR IGNORE may, this is still the id of an
    // earlier insert on this connection, or 0 if there was none.
    return sqlite3_last_insert_rowid(conn_);
}

long long SQLiteDB::update(const std::string& sql, const nlohmann::json& params) {
    run(sql, params, nullptr);
    return sqlite3_changes64(conn_);
}

long long SQLiteDB::remove(const std::string& sql, const nlohmann::json& params) {
    return update(sql, params);
}

}  // namespace tarvex
