/*
 * Chooses the storage backend from the form of the database string and supplies the clock, in
 * whole seconds.
 */
#include "cloud/cloud_store.h"

#include <ctime>

#include "cloud/postgres_cloud_store.h"
#include "cloud/sqlite_cloud_store.h"

namespace tarvex {

std::int64_t unix_now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

std::unique_ptr<CloudStore> open_cloud_store(const std::string& database, std::size_t connections) {
    if (database.rfind("postgresql://", 0) == 0 || database.rfind("postgres://", 0) == 0)
        return std::make_unique<PostgresCloudStore>(database, connections);
    return std::make_unique<SqliteCloudStore>(database);
}

}  // namespace tarvex
