/*
 * Runs the SQLite wrapper against a real database file in a temporary home that each test gets
 * anew. Statements take their values as a JSON array bound to the "?" marks, and rows come back as
 * JSON objects keyed by column. Several tests open more than one connection to the same file, to
 * see what is committed and how a held lock is met. Failures arrive as SQLiteError.
 */
#include <gtest/gtest.h>

#include <thread>

#include "support/temp_home.h"
#include "tools/sqlite_db.h"

namespace tarvex {
namespace {

using nlohmann::json;

class SQLiteDBTest : public ::testing::Test {
  protected:
    test::TempHome home;
    // Declared after home because its initial value reads home.path(); swapping the two would use
    // home before it is built.
    std::string path = home.path() + "/scheduler.db";
};

TEST_F(SQLiteDBTest, RowsIdsAndCounts) {
    SQLiteDB db(path);
    db.query("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, size REAL, note TEXT)");
    EXPECT_EQ(
        db.insert("INSERT INTO t (name, size, note) VALUES (?, ?, ?)", json::array({"a", 1.5, nullptr})), 1);
    // The quote and the DROP TABLE are bound as a value, not joined into the statement, so they
    // are stored as plain text. The result is the new row's id, here 2.
    EXPECT_EQ(
        db.insert("INSERT INTO t (name, size) VALUES (?, ?)", json::array({"b'); DROP TABLE t; --", 2})), 2);
    auto rows = db.query("SELECT * FROM t ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    // The exact text also fixes the member order: it follows the table's columns, not the
    // alphabet, and a NULL is kept as a null member.
    EXPECT_EQ(rows[0].dump(), R"({"id":1,"name":"a","size":1.5,"note":null})");
    EXPECT_EQ(rows[1]["name"], "b'); DROP TABLE t; --");
    // Updates and removals return the number of rows touched; matching none gives 0 and is no
    // error.
    EXPECT_EQ(db.update("UPDATE t SET note = ? WHERE id > ?", json::array({"x", 0})), 2);
    EXPECT_EQ(db.remove("DELETE FROM t WHERE name = ?", json::array({"nothing"})), 0);
    EXPECT_EQ(db.remove("DELETE FROM t WHERE id = ?", json::array({1})), 1);
    EXPECT_TRUE(db.query("SELECT * FROM t WHERE id = 99").empty());
}

TEST_F(SQLiteDBTest, CommitsAtOnceForOtherConnections) {
    SQLiteDB writer(path);
    writer.query("CREATE TABLE t (v INTEGER)");
    writer.insert("INSERT INTO t VALUES (?)", json::array({7}));
    SQLiteDB reader(path);
    // The writer is still open, so the 7 is visible here only because the insert was committed by
    // itself.
    EXPECT_EQ(reader.query("SELECT v FROM t")[0]["v"], 7);
}

TEST_F(SQLiteDBTest, ErrorsCarrySQLiteText) {
    SQLiteDB db(path);
    try {
        db.query("SELEC nonsense");
        FAIL() << "no error";
    } catch (const SQLiteError& e) {
        EXPECT_NE(std::string(e.what()).find("syntax error"), std::string::npos) << e.what();
    }
    db.close();
    EXPECT_THROW(db.query("SELECT 1"), SQLiteError);
    // Missing parent directories are not created; the constructor throws.
    EXPECT_THROW(SQLiteDB(home.path() + "/missing/dir/x.db"), SQLiteError);
}

TEST_F(SQLiteDBTest, LockedFileWaitsBoundedThenFails) {
    SQLiteDB setup(path);
    setup.query("CREATE TABLE t (v INTEGER)");
    SQLiteDB holder(path);
    // The open transaction keeps every other connection from writing until the COMMIT below.
    holder.query("BEGIN EXCLUSIVE");
    SQLiteDB waiter(path, std::chrono::milliseconds(200));
    const auto start = std::chrono::steady_clock::now();
    try {
        waiter.insert("INSERT INTO t VALUES (1)");
        FAIL() << "insert went through a held lock";
    } catch (const SQLiteError& e) {
        EXPECT_NE(std::string(e.what()).find("waiting 200 ms"), std::string::npos) << e.what();
    }
    // The bound is below the 200 ms limit to leave some slack, yet high enough to tell waiting
    // from failing at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    holder.query("COMMIT");
    // Once the lock is gone the same object works.
    EXPECT_EQ(waiter.insert("INSERT INTO t VALUES (1)"), 1);
}

}  // namespace
}  // namespace tarvex
