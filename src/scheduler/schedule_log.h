#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tarvex {

// The run log of a web host: table `schedule_logs` in the SQLite file
// `scheduler.db` of the data folder. Every operation opens its own connection
// (WAL mode, a 5-second busy wait) and commits when it completes, so any
// thread may call any member; SQLite's file locking orders the writers. A
// write that gives up on a locked file is logged and throws SQLiteError.
//
// Each row carries the team of its run (`tid`). Rows written before the column
// existed have none and count as the team of their item (`sch`): a Team names
// those items beside the team id.
class ScheduleLog {
  public:
    using Json = nlohmann::ordered_json;

    // The rows of one team: its id, and the titles of its schedule items.
    struct Team {
        std::string tid;
        std::vector<std::string> items;
    };

    // The log in the data folder of the current HOME.
    ScheduleLog();
    explicit ScheduleLog(std::string path);

    // Creates the table when missing and switches the file to WAL.
    void create_table() const;

    // Deletes this host's rows of the item older than `now` - 30 days.
    void purge_old(const std::string& tbh, const std::string& sch, long long now) const;
    // A new row of team `tid` for a run starting at `ts`; returns its id.
    long long insert_run(long long ts, const std::string& tbh, const std::string& sch,
                         const std::string& tid = {}) const;
    void append_out1(long long id, const std::string& text) const;
    // The row as a record, or nullopt.
    std::optional<Json> row(long long id) const;
    // True when the host has a row of the item at or after `since`.
    bool has_run_since(const std::string& tbh, const std::string& sch, long long since) const;

    // A page of this host's rows, newest first: {list, total}. `pageSize`
    // below 0 gives every matching row. With `team`, only that team's rows.
    Json query(const std::string& tbh, const std::optional<std::string>& sch,
               const std::optional<std::string>& qrytxt, long long page, long long pageSize,
               const std::optional<Team>& team = std::nullopt) const;

    // The row `key`, when it is `team`'s (with a team); the number deleted.
    long long delete_one(const Json& key, const std::optional<Team>& team = std::nullopt) const;
    // Every row, or every row of `team`.
    long long delete_all(const std::optional<Team>& team = std::nullopt) const;

    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace tarvex
