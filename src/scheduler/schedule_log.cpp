#include "scheduler/schedule_log.h"

#include <filesystem>

#include "apis/private_file.h"
#include "consts/consts.h"
#include "tools/log.h"
#include "tools/sqlite_db.h"

namespace tarvex {
namespace {

// Used as a cutoff by purge_old(): at now = 10000000 it is 10000000 - 2592000 = 7408000, and a row
// with exactly that ts stays.
constexpr long long kKeepSeconds = 30LL * 24 * 3600;

// Runs one write, logging a clear line when it fails (a locked file after
// the busy wait, a full disk) before the failure goes on to the caller.
template <class F>
auto logged_write(const char* what, F&& write) {
    // The result of the write is passed through; only SQLiteError is logged, and the bare `throw`
    // keeps the original exception.
    try {
        return write();
    } catch (const SQLiteError& e) {
        TX_LOG_ERROR("Schedule log write failed", what, std::string(e.what()));
        throw;
    }
}

// A connection of its own for one operation. The file is in WAL mode; with
// synchronous NORMAL a commit is not flushed to the disk on its own (the log
// is flushed at checkpoints): a crash of the process loses nothing, a power
// cut may lose the last rows, and every run no longer waits for two disk
// flushes before its command starts and after it ends.
struct LogDB : SQLiteDB {
    explicit LogDB(const std::string& path) : SQLiteDB(path) { query("PRAGMA synchronous=NORMAL"); }
};

// A connection of its own for one operation, with the table in place (a
// host that never ran anything answers queries with no rows).
// A log written before rows had a team gets the column here, its old rows
// left without one.
void ensure_table(SQLiteDB& db) {
    db.update(
        "CREATE TABLE IF NOT EXISTS schedule_logs (id INTEGER PRIMARY KEY,ts TIMESTAMP,tbh TEXT,sch "
        "TEXT,out1 "
        "TEXT, out2 TEXT, ext1 TEXT, ext2 TEXT, tid TEXT)");
    const ScheduleLog::Json columns = db.query("PRAGMA table_info(schedule_logs)");
    for (const auto& column : columns)
        if (column.value("name", std::string()) == "tid")
            return;
    try {
        db.update("ALTER TABLE schedule_logs ADD COLUMN tid TEXT");
    } catch (const SQLiteError& e) {
        // Another connection added it in the meantime.
        if (std::string(e.what()).find("duplicate column") == std::string::npos)
            throw;
    }
}

// " AND <the rows of team>" with its parameters appended to `params`;
// nothing without a team.
std::string team_condition(const std::optional<ScheduleLog::Team>& team, nlohmann::json& params) {
    if (!team)
        return {};
    params.push_back(team->tid);
    if (team->items.empty())
        return " AND tid = ?";
    std::string in;
    for (const std::string& item : team->items) {
        in += in.empty() ? "?" : ", ?";
        params.push_back(item);
    }
    return " AND (tid = ? OR (tid IS NULL AND sch IN (" + in + ")))";
}

}  // namespace

ScheduleLog::ScheduleLog() : path_(data_dir() + "/scheduler.db") {
    // A fresh host has no data folder yet; opening the file needs it.
    try {
        make_private_folder(data_dir());
    } catch (const std::exception&) {
        // Opening the database reports it.
    }
}

ScheduleLog::ScheduleLog(std::string path) : path_(std::move(path)) {}

void ScheduleLog::create_table() const {
    logged_write("create", [&] {
        LogDB db(path_);
        db.query("PRAGMA journal_mode=WAL");
        ensure_table(db);
        return 0;
    });
}

void ScheduleLog::purge_old(const std::string& tbh, const std::string& sch, long long now) const {
    logged_write("purge", [&] {
        LogDB db(path_);
        return db.remove("DELETE FROM schedule_logs WHERE tbh = ? AND sch = ? AND ts < ?",
                         {tbh, sch, now - kKeepSeconds});
    });
}

long long ScheduleLog::insert_run(long long ts, const std::string& tbh, const std::string& sch,
                                  const std::string& tid) const {
    return logged_write("insert", [&] {
        LogDB db(path_);
        ensure_table(db);
        return db.insert(
            "INSERT INTO schedule_logs (ts, tbh, sch, out1, out2, tid) VALUES (?, ?, ?, '', '', ?)",
            {ts, tbh, sch, tid.empty() ? nlohmann::json() : nlohmann::json(tid)});
    });
}

void ScheduleLog::append_out1(long long id, const std::string& text) const {
    logged_write("append", [&] {
        LogDB db(path_);
        return db.update("UPDATE schedule_logs SET out1 = COALESCE(out1, '') || ? WHERE id = ?", {text, id});
    });
}

std::optional<ScheduleLog::Json> ScheduleLog::row(long long id) const {
    LogDB db(path_);
    ensure_table(db);
    Json rows = db.query("SELECT * FROM schedule_logs WHERE id = ?", {id});
    if (rows.empty())
        return std::nullopt;
    return rows[0];
}

bool ScheduleLog::has_run_since(const std::string& tbh, const std::string& sch, long long since) const {
    LogDB db(path_);
    ensure_table(db);
    Json rows = db.query("SELECT COUNT(id) AS n FROM schedule_logs WHERE tbh = ? AND sch = ? AND ts >= ?",
                         {tbh, sch, since});
    return !rows.empty() && rows[0]["n"].get<long long>() > 0;
}

ScheduleLog::Json ScheduleLog::query(const std::string& tbh, const std::optional<std::string>& sch,
                                     const std::optional<std::string>& qrytxt, long long page,
                                     long long pageSize, const std::optional<Team>& team) const {
    std::string where = " WHERE tbh = ?";
    nlohmann::json params = nlohmann::json::array({tbh});
    where += team_condition(team, params);
    if (sch) {
        where += " AND sch = ?";
        params.push_back(*sch);
    }
    if (qrytxt) {
        where += " AND (sch LIKE ? OR out1 LIKE ?)";
        params.push_back("%" + *qrytxt + "%");
        params.push_back("%" + *qrytxt + "%");
    }
    LogDB db(path_);
    ensure_table(db);
    Json counted = db.query("SELECT COUNT(id) AS total FROM schedule_logs" + where, params);
    nlohmann::json page_params = params;
    page_params.push_back(pageSize);
    page_params.push_back((page - 1) * pageSize);
    Json rows =
        db.query("SELECT * FROM schedule_logs" + where + " ORDER BY id DESC LIMIT ? OFFSET ?", page_params);
    Json list = Json::array();
    for (auto& r : rows) {
        Json item = {{"key", r["id"]}};
        for (auto& [name, value] : r.items())
            item[name] = value;
        list.push_back(std::move(item));
    }
    return Json{{"list", std::move(list)}, {"total", counted.empty() ? Json(0) : counted[0]["total"]}};
}

long long ScheduleLog::delete_one(const Json& key, const std::optional<Team>& team) const {
    return logged_write("delete", [&] {
        LogDB db(path_);
        ensure_table(db);
        nlohmann::json params = nlohmann::json::array({nlohmann::json::parse(key.dump())});
        const std::string condition = team_condition(team, params);
        return db.remove("DELETE FROM schedule_logs WHERE id = ?" + condition, params);
    });
}

long long ScheduleLog::delete_all(const std::optional<Team>& team) const {
    return logged_write("delete all", [&] {
        LogDB db(path_);
        ensure_table(db);
        nlohmann::json params = nlohmann::json::array();
        const std::string condition = team_condition(team, params);
        return db.remove("DELETE FROM schedule_logs WHERE 1" + condition, params);
    });
}

}  // namespace tarvex
