#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

namespace tarvex {

class ApiScheduler;
class ScheduledTaskRunner;

// The scheduler module of a web host: the runner in use, one ApiScheduler per
// team, this host's origin (TBH) and its schedule items (SCH_ITEMS).
//
// Threads: set-ups (the web-host callback, process start) are serialised by
// their own lock and replace the runner, TBH and SCH_ITEMS as a whole; runs,
// SSH read loops and log queries read them at any time and see the old or the
// new values, never a mix. The module's lock is held only for a read or a
// change. shutdown_scheduler() belongs to the end of main().

using ScheduleFunction = std::function<nlohmann::ordered_json(const nlohmann::ordered_json& params)>;

// The full set-up; returns the new runner.
std::shared_ptr<ScheduledTaskRunner> initScheduler(const std::string& tbh,
                                                   const nlohmann::ordered_json& items);
// Reads webhost.json from the data folder; with `init` runs initScheduler,
// otherwise only sets TBH and SCH_ITEMS. A missing file changes nothing.
void loadScheduleConfigAndInit(bool init = false);
// One scheduled run: logs a row, runs `function`, logs and notifies.
void execScheduleFunction(const ScheduleFunction& function, const nlohmann::ordered_json& params);
// The first item of SCH_ITEMS with that title, or null.
nlohmann::ordered_json getScheduleObject(const std::string& title);
// Makes sure every team data file has its object; the one named `tname`, or null.
std::shared_ptr<ApiScheduler> getApiObjectByTeam(const std::string& tname);
// The team's object, or null (apiSchedulers look-up).
std::shared_ptr<ApiScheduler> scheduler_for_team(const std::string& tid);

std::string scheduler_tbh();
nlohmann::ordered_json schedule_items();
std::shared_ptr<ScheduledTaskRunner> scheduler_runner();

// Hands one notification to the notifier thread.
void queue_notification(const nlohmann::ordered_json& params);
// Waits until every queued notification was sent (for tests).
void drain_notifications();

// Stops the runner, joins every runner and the notifier, drops the team
// objects (closing their connections).
void shutdown_scheduler();

}  // namespace tarvex
