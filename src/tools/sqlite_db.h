#pragma once

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace tarvex {

// A failure of SQLite, carrying its own text.
class SQLiteError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A thin wrapper around one SQLite database file. Every statement commits when
// it completes. An object belongs to the thread that made it, for one short
// task; other threads open their own objects on the same file and SQLite's
// file locking orders the writers. A statement that finds the file locked
// waits up to `busy_wait`, then fails with a clear SQLiteError.
class SQLiteDB {
  public:
    explicit SQLiteDB(std::string db_path, std::chrono::milliseconds busy_wait = std::chrono::seconds(5));
    ~SQLiteDB();

    SQLiteDB(const SQLiteDB&) = delete;
    SQLiteDB& operator=(const SQLiteDB&) = delete;

    // Runs one statement with positional `?` parameters (a JSON list) and
    // returns every row as a record keyed by column name.
    nlohmann::ordered_json query(const std::string& sql,
                                 const nlohmann::json& params = nlohmann::json::array());
    // Returns the new row's id.
    long long insert(const std::string& sql, const nlohmann::json& params = nlohmann::json::array());
    // Return the number of rows changed. (`delete` is a C++ keyword, hence `remove`.)
    long long update(const std::string& sql, const nlohmann::json& params = nlohmann::json::array());
    long long remove(const std::string& sql, const nlohmann::json& params = nlohmann::json::array());

    // Closes the connection; later calls fail. The destructor closes too.
    void close();

    const std::string& db_path() const { return db_path_; }

  private:
    struct StatementDeleter {
        void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
    };
    using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

    Statement run(const std::string& sql, const nlohmann::json& params, nlohmann::ordered_json* rows);
    [[noreturn]] void fail(const std::string& what, int code) const;

    std::string db_path_;
    std::chrono::milliseconds busy_wait_;
    sqlite3* conn_ = nullptr;
};

}  // namespace tarvex
