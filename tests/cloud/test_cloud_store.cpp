// The storage suite, run on each backend: SQLite in a temporary file, and a
// PostgreSQL server started for the run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "cloud/cloud_store.h"
#include "cloud/sqlite_cloud_store.h"
#include "support/postgres_server.h"
#include "support/temp_dir.h"

namespace tarvex {
namespace {

using Json = CloudStore::Json;

// Runs each TEST_P once per backend name, so both backends must behave alike. SetUp turns the name
// into a database and opens it through open_cloud_store; the tests then use only store_.
class CloudStoreSuite : public ::testing::TestWithParam<std::string> {
  protected:
    // Ends the shared server once the suite's last test is done. For SQLite the pointer is null
    // and reset does nothing.
    static void TearDownTestSuite() { postgres_.reset(); }

    void SetUp() override {
        if (GetParam() == "sqlite") {
            dir_ = std::make_unique<test::TempDir>("/tmp", "tarvex-store-");
            database_ = (dir_->path() / "cloud.sqlite").string();
        } else {
            // The skip returns from SetUp with store_ still null. That does no harm, because gtest
            // does not run the body of a test skipped here.
            if (test::PostgresServer::bin_dir().empty())
                GTEST_SKIP() << "PostgreSQL 15 is not installed; run scripts/install-test-deps";
            // The server starts with the first test that needs it and is kept for the rest; each
            // test then asks it for a database.
            if (!postgres_)
                postgres_ = std::make_unique<test::PostgresServer>();
            database_ = postgres_->create_database();
        }
        store_ = open_cloud_store(database_);
    }

    static std::unique_ptr<test::PostgresServer> postgres_;
    // Declared before store_, so the store is destroyed first and its folder after it.
    std::unique_ptr<test::TempDir> dir_;
    std::string database_;
    std::unique_ptr<CloudStore> store_;
};

std::unique_ptr<test::PostgresServer> CloudStoreSuite::postgres_;

TEST_P(CloudStoreSuite, RecordsRoundTripByKindAndId) {
    const Json record = {{"email", "ä@example.org"}, {"teams", {"t1", "t2"}}, {"n", 3}};
    EXPECT_FALSE(store_->get("user", "u1"));
    store_->put("user", "u1", record);
    // The same id under another kind is a separate record, so removing the user below must leave
    // this one alone.
    store_->put("team", "u1", Json{{"other", true}});
    EXPECT_EQ(store_->get("user", "u1"), record);
    EXPECT_EQ(store_->get("team", "u1"), (Json{{"other", true}}));
    EXPECT_TRUE(store_->remove("user", "u1"));
    EXPECT_FALSE(store_->remove("user", "u1"));
    EXPECT_FALSE(store_->get("user", "u1"));
    EXPECT_TRUE(store_->get("team", "u1"));
}

TEST_P(CloudStoreSuite, InsertRefusesALiveRecordButReplacesAnExpiredOne) {
    EXPECT_TRUE(store_->insert("email", "a@b.c", Json{{"uid", "1"}}));
    EXPECT_FALSE(store_->insert("email", "a@b.c", Json{{"uid", "2"}}));
    EXPECT_EQ(store_->get("email", "a@b.c"), (Json{{"uid", "1"}}));
    // An expiry one second in the past leaves a record that reads as absent, and the insert below
    // must be able to take its place.
    store_->put("nonce", "n", Json::object(), unix_now() - 1);
    EXPECT_FALSE(store_->get("nonce", "n"));
    EXPECT_TRUE(store_->insert("nonce", "n", Json{{"again", 1}}, unix_now() + 60));
}

TEST_P(CloudStoreSuite, TakeHandsAOneTimeRecordOutOnceAndNeverWhenExpired) {
    store_->put("code", "c", Json{{"uid", "u"}}, unix_now() + 600);
    store_->put("code", "old", Json{{"uid", "u"}}, unix_now() - 1);
    // take reads and removes in one step, so the second call finds nothing.
    EXPECT_EQ(store_->take("code", "c"), (Json{{"uid", "u"}}));
    EXPECT_FALSE(store_->take("code", "c"));
    EXPECT_FALSE(store_->take("code", "old"));
}

TEST_P(CloudStoreSuite, ConcurrentTakersGetTheRecordOnce) {
    store_->put("code", "c", Json{{"uid", "u"}}, unix_now() + 600);
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            // If reading and removing were two separate steps, several threads could read the
            // record before one removed it, and the count would exceed 1.
            if (store_->take("code", "c"))
                ++winners;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(winners, 1);
}

TEST_P(CloudStoreSuite, ConcurrentUpdatesLoseNothing) {
    constexpr int kThreads = 4, kEach = 25;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            // The callback's read and write must be one atomic step. If two threads both read a
            // list of 7 items, both would write 8 and one item would be lost; done right, 4
            // threads with 25 updates each leave 100.
            for (int j = 0; j < kEach; ++j)
                store_->update("data", "t/servers", [](std::optional<Json> list) {
                    // The first update finds no record and gets nullopt, so it starts the list.
                    Json next = list ? *list : Json::array();
                    next.push_back(next.size());
                    return std::optional<Json>(next);
                });
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(store_->get("data", "t/servers")->size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_P(CloudStoreSuite, AFailedUpdateChangesNothingAndNulloptDeletes) {
    store_->put("team", "t", Json{{"tname", "a"}});
    // The callback's exception has to reach the caller, and the stored record must stay as it was.
    EXPECT_THROW(
        store_->update("team", "t",
                       [](std::optional<Json>) -> std::optional<Json> { throw std::runtime_error("no"); }),
        std::runtime_error);
    EXPECT_EQ(store_->get("team", "t"), (Json{{"tname", "a"}}));
    // The store still works after the rollback.
    store_->update("team", "t", [](std::optional<Json>) { return std::optional<Json>(); });
    EXPECT_FALSE(store_->get("team", "t"));
}

TEST_P(CloudStoreSuite, UpdateKeepsTheExpiry) {
    store_->put("token", "h", Json{{"uid", "u"}}, unix_now() - 5);
    // The callback is given nullopt for the expired record and returns it unchanged, so the result
    // is empty too.
    const auto seen = store_->update("token", "h", [](std::optional<Json> t) { return t; });
    EXPECT_FALSE(seen) << "an expired record reads as absent";
    store_->put("token", "h", Json{{"uid", "u"}}, unix_now() + 100);
    store_->update("token", "h", [](std::optional<Json> t) {
        (*t)["tid"] = "x";
        return t;
    });
    // This would delete the record if update had left it with an expiry in the past.
    store_->purge_expired();
    EXPECT_EQ(store_->get("token", "h"), (Json{{"uid", "u"}, {"tid", "x"}}));
}

TEST_P(CloudStoreSuite, ListTakesAPrefixLiterallyInIdOrder) {
    // Stored out of order, so the sorted result below cannot come from insertion order. The slash
    // in "t1/" keeps "t10/001" out.
    store_->put("notice", "t1/002", Json{{"n", 2}});
    store_->put("notice", "t1/001", Json{{"n", 1}});
    store_->put("notice", "t10/001", Json{{"n", 10}});
    store_->put("notice", "t_/001", Json{{"n", 0}});
    auto rows = store_->list("notice", "t1/");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].first, "t1/001");
    EXPECT_EQ(rows[1].second, (Json{{"n", 2}}));
    // In an SQL LIKE pattern '_' matches any character, which would find all four records instead
    // of one.
    EXPECT_EQ(store_->list("notice", "t_").size(), 1u) << "'_' is no wildcard";
}

TEST_P(CloudStoreSuite, ReopeningKeepsRecordsAndTheSchema) {
    store_->put("user", "u", Json{{"email", "x@y.z"}});
    // Closes the store before the same database is opened again; the second opening must accept
    // the schema already there.
    store_.reset();
    store_ = open_cloud_store(database_);
    EXPECT_EQ(store_->get("user", "u"), (Json{{"email", "x@y.z"}}));
}

INSTANTIATE_TEST_SUITE_P(Sqlite, CloudStoreSuite, ::testing::Values("sqlite"));
INSTANTIATE_TEST_SUITE_P(Postgres, CloudStoreSuite, ::testing::Values("postgres"));

TEST(SqliteCloudStore, FileIsPrivateInWalModeAtTheLatestSchema) {
    test::TempDir dir("/tmp", "tarvex-store-");
    const std::string path = (dir.path() / "cloud.sqlite").string();
    SqliteCloudStore store(path);
    store.put("user", "u", Json::object(), 0);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // SQLite normally removes the -wal file when the last connection closes, so this check needs
    // the store still open.
    EXPECT_TRUE(std::filesystem::exists(path + "-wal"));
    EXPECT_EQ(store.schema_version(), 1);
}

}  // namespace
}  // namespace tarvex
