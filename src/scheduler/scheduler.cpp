/*
 * Turns schedule records into queued runs and carries each run from its due time to a log row and,
 * where asked for, a notification. One process-wide state holds the current runner, the replaced
 * ones, one API object per team, the item list and the notifier. loadScheduleConfigAndInit reads
 * the records; initScheduler swaps in a fresh runner and queues an action per running item; the
 * runner later calls execScheduleFunction, which logs, runs and reports. Set-up and shutdown
 * exclude each other through one lock, while a second lock covers short reads and changes of the
 * state. shutdown_scheduler empties that state and ends the threads.
 */
#include "scheduler/scheduler.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "apis/api_scheduler.h"
#include "apis/credentials.h"
#include "consts/consts.h"
#include "scheduler/notifier.h"
#include "scheduler/schedule_action.h"
#include "scheduler/schedule_log.h"
#include "scheduler/scheduled_task_runner.h"
#include "scheduler/user_regex.h"
#include "tools/log.h"
#include "tools/tools.h"

namespace tarvex {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kSchedulerUserAgent = "TarvexScheduler/3.9.23";

// Lock order is `setup` first, then `mutex`. `mutex` is not recursive, so helpers that take it,
// such as team_object or schedule_items, must not be called while it is held.
struct SchedulerState {
    std::mutex setup;  // serialises set-ups; held across one whole set-up
    std::mutex mutex;  // guards the members below, for reads and changes only
    std::shared_ptr<ScheduledTaskRunner> runner;
    std::vector<std::shared_ptr<ScheduledTaskRunner>> retired;  // stopped, maybe still finishing a run
    // Keyed by team id. The map owns the objects; queued runs hold weak pointers to them.
    std::map<std::string, std::shared_ptr<ApiScheduler>> apiSchedulers;
    std::string TBH;
    Json SCH_ITEMS = Json::array();
    std::unique_ptr<Notifier> notifier;
};

SchedulerState& state() {
    static SchedulerState s;
    return s;
}

long long now_seconds() {
    return static_cast<long long>(std::time(nullptr));
}

// A missing key, a value that is not a string and a record that is not an object all give "", so
// callers need no type check first.
std::string text_of(const Json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An empty string counts as missing. The exception is caught per item in initScheduler, so it
// costs that item alone.
std::string required_text(const Json& item, const char* key) {
    auto it = item.find(key);
    if (it == item.end() || !it->is_string() || it->get<std::string>().empty())
        throw std::invalid_argument(std::string("missing ") + key);
    return it->get<std::string>();
}

// Missing and null give the fallback, but a wrong type throws: 5 gives 5.0, while the string "5"
// is refused.
double number_of(const Json& item, const char* key, double fallback) {
    auto it = item.find(key);
    if (it == item.end() || it->is_null())
        return fallback;
    if (!it->is_number())
        throw std::invalid_argument(std::string(key) + " is not a number");
    return it->get<double>();
}

bool has_recipients(const Json& item) {
    auto it = item.find("recipients");
    if (it == item.end() || it->is_null())
        return false;
    // The JSON library's empty() is false for every string, even "", so text needs the second
    // test.
    if (it->is_string() || it->is_array() || it->is_object())
        return !it->empty() && !(it->is_string() && it->get<std::string>().empty());
    return true;
}

std::shared_ptr<ApiScheduler> make_team_object(const std::string& tid) {
    auto api = std::make_shared<ApiScheduler>("scheduler_for_" + tid, kSchedulerUserAgent);
    api->set_team_id(tid);
    return api;
}

// The team's object, created when missing.
std::shared_ptr<ApiScheduler> team_object(const std::string& tid, bool* created = nullptr) {
    // Lookup and creation share one lock, so two threads asking for the same team get the same
    // object. `created` tells the caller that the new object has no session yet; loading it is
    // left to the caller, after the lock is released.
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto& slot = s.apiSchedulers[tid];
    if (created)
        *created = !slot;
    if (!slot)
        slot = make_team_object(tid);
    return slot;
}

// callTask and callPipeline refuse to start while a connection they need is
// still busy, and back-to-back runs on one server find it busy until the end
// of the previous run has been seen (its prompt after the command). Such a
// refusal would lose the run, so a scheduled run waits for the server, up to
// kServerFreeWait, and fails with a clear text only when it stays busy.
constexpr auto kServerFreeWait = std::chrono::seconds(10);
// At this pace the ten-second wait allows roughly 2000 checks at most.
constexpr auto kServerFreePoll = std::chrono::milliseconds(5);

// Calls `call` once `is_free` holds, again when `refused` says it found the
// server busy after all (another run took it in between), until the wait
// runs out.
Json call_when_free(const std::function<bool()>& is_free, const std::function<Json()>& call,
                    const std::function<bool(const Json&)>& refused, const std::string& what) {
    // The steady clock keeps the limit right when the wall clock is changed during the wait.
    const auto give_up = std::chrono::steady_clock::now() + kServerFreeWait;
    for (;;) {
        // Read before is_free(), so the pass after the deadline still makes one last call even if
        // the server looks busy. Only a refusal of that call ends in the exception.
        const bool late = std::chrono::steady_clock::now() >= give_up;
        if (is_free() || late) {
            Json result = call();
            // Results other than a refusal go back as they are, and exceptions from `call` pass
            // straight through.
            if (!refused(result))
                return result;
            if (late)
                throw std::runtime_error(what + " was still busy after " +
                                         std::to_string(kServerFreeWait.count()) +
                                         " s: the run did not start.");
        }
        // Blocks the thread of the run: a pool worker for an interval item, the runner thread
        // itself for a one-time item, whose other events wait meanwhile.
        std::this_thread::sleep_for(kServerFreePoll);
    }
}

// The run function and params record of a running item, or no function.
std::pair<ScheduleFunction, Json> run_of(const std::shared_ptr<ApiScheduler>& api, const std::string& tbh,
                                         const Json& item) {
    const std::string action = text_of(item, "action");
    // This record is both the argument of the run and what execScheduleFunction reads its log and
    // notification fields from.
    Json params = {{"tbh", tbh},
                   {"sch", text_of(item, "title")},
                   {"runMode", item.contains("runMode") ? item["runMode"] : Json()},
                   {"teamId", text_of(item, "tid")},
                   {"teamName", text_of(item, "tname")}};
    const ScheduleAction parsed = parse_schedule_action(action);
    // A queued action may outlive its team's object. With a weak pointer it does not keep the
    // object alive; once the object is gone the run gives null.
    std::weak_ptr<ApiScheduler> weak = api;
    switch (parsed.kind) {
        case ScheduleAction::Kind::Pipeline:
            // The name is everything after the sign, spaces included: "! build" gives " build".
            params["pipelineName"] = parsed.pipelineName;
            return {[weak](const Json& p) {
                        // The locked pointer keeps the object alive until the call returns, even
                        // if the map drops it in between.
                        auto self = weak.lock();
                        if (!self)
                            return Json();
                        // callPipeline answers null only when a server of the
                        // pipeline is busy.
                        return call_when_free([&] { return self->testIfPipelineCanRun(p) == true; },
                                              [&] { return self->callPipeline(p); },
                                              [](const Json& r) { return r.is_null(); },
                                              "A server of pipeline " + text_of(p, "pipelineName"));
                    },
                    params};
        case ScheduleAction::Kind::Task:
            // Both orders give the same pair: ":deploy@web1" and "@web1:deploy" each yield task
            // "deploy" and server "web1".
            params["taskKey"] = parsed.target.taskKey;
            params["serverKey"] = parsed.target.serverKey;
            return {[weak](const Json& p) {
                        auto self = weak.lock();
                        if (!self)
                            return Json();
                        // callTask answers an empty record only when the
                        // server is busy.
                        return call_when_free([&] { return self->testIfTaskCanRunOnServer(p) == true; },
                                              [&] { return self->callTask(p); },
                                              [](const Json& r) { return r.is_object() && r.empty(); },
                                              "Server " + text_of(p, "serverKey"));
                    },
                    params};
        // Also reached when one of the two names is empty, as in ":deploy@". The item can still be
        // queued, but execScheduleFunction returns at once on the empty function and writes no
        // row.
        case ScheduleAction::Kind::Nothing:
            break;
    }
    return {ScheduleFunction(), params};
}

std::string local_time(double seconds) {
    return getDatetimeStrFromTimestamp(seconds);
}

// Strings are returned without the quotes dump() would add; null becomes "", which later means no
// notification.
std::string result_text(const Json& result) {
    if (result.is_null())
        return {};
    if (result.is_string())
        return result.get<std::string>();
    return result.dump();
}

// Created on first use. The reference is used after the lock is released and holds until
// shutdown_scheduler takes the notifier out of the state.
Notifier& notifier() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.notifier)
        s.notifier = std::make_unique<Notifier>();
    return *s.notifier;
}

}  // namespace

std::string scheduler_tbh() {
    std::lock_guard lock(state().mutex);
    return state().TBH;
}

// Returns a copy, so callers can walk the list without the lock while a reload replaces it.
Json schedule_items() {
    std::lock_guard lock(state().mutex);
    return state().SCH_ITEMS;
}

// Null before the first set-up and after shutdown. A holder keeps a replaced runner alive, and
// whoever drops the last pointer waits for its threads.
std::shared_ptr<ScheduledTaskRunner> scheduler_runner() {
    std::lock_guard lock(state().mutex);
    return state().runner;
}

// Titles are not checked for uniqueness: the first match wins. JSON null means no such item.
Json getScheduleObject(const std::string& title) {
    const Json items = schedule_items();
    for (const auto& item : items)
        if (item.is_object() && text_of(item, "title") == title)
            return item;
    return nullptr;
}

// Uses find() rather than indexing, so asking about an unknown team does not add an empty entry.
std::shared_ptr<ApiScheduler> scheduler_for_team(const std::string& tid) {
    std::lock_guard lock(state().mutex);
    auto it = state().apiSchedulers.find(tid);
    return it == state().apiSchedulers.end() ? nullptr : it->second;
}

// First makes sure each team file in the folder has an object, then searches by name. A missing
// folder throws from the directory iterator.
std::shared_ptr<ApiScheduler> getApiObjectByTeam(const std::string& tname) {
    namespace fs = std::filesystem;
    const fs::path teams = fs::path(data_dir()) / "teams";
    for (const auto& entry : fs::directory_iterator(teams)) {
        const std::string name = entry.path().filename().string();
        // The length test refuses a file named just ".json", whose team id would be empty;
        // "t1.json" gives "t1".
        if (name.size() <= 5 || !name.ends_with(".json"))
            continue;
        bool created = false;
        auto api = team_object(name.substr(0, name.size() - 5), &created);
        if (created)
            api->reloadUserSession(Json{{"credentials", load_local_credentials()}});
    }
    // Taken only after the loop, because team_object locks the same mutex. If two teams share a
    // name, the one whose id sorts first is returned.
    std::lock_guard lock(state().mutex);
    for (const auto& [tid, api] : state().apiSchedulers)
        if (api->teamName() == tname)
            return api;
    return nullptr;
}

void queue_notification(const Json& params) {
    // The lambda holds its own copy of the record, so the caller's may be gone when the job runs.
    notifier().post([params] { ApiScheduler::send_notification(params); });
}

void drain_notifications() {
    notifier().drain();
}

std::shared_ptr<ScheduledTaskRunner> initScheduler(const std::string& tbh, const Json& items) {
    auto& s = state();
    std::lock_guard setup(s.setup);
    // Anything but an array counts as an empty list, which leaves a runner with nothing queued.
    const Json list = items.is_array() ? items : Json::array();
    std::shared_ptr<ScheduledTaskRunner> old;
    auto runner = std::make_shared<ScheduledTaskRunner>();
    {
        // Host name, items and runner change under one lock, so no reader sees a half-made switch.
        // The old runner is kept in `retired` because destroying it here would wait for its runs
        // in progress.
        std::lock_guard lock(s.mutex);
        s.TBH = tbh;
        s.SCH_ITEMS = list;
        old = s.runner;
        s.runner = runner;
        // Runners that have finished their last run are joined here.
        std::erase_if(s.retired, [](const auto& r) { return r->finished(); });
        if (old)
            s.retired.push_back(old);
    }
    ScheduleLog log;
    log.create_table();
    // Stopped before the new runner starts, so an item still queued in the old one is not fired by
    // both. Runs already going continue to their end.
    if (old)
        old->stop();
    // Already running while the loop below queues, so an overdue item may start before the later
    // ones are read.
    runner->start();
    try {
        // Called for its side effect of creating and loading the team objects; the result is not
        // used. A failure is only reported, since the loop creates the teams its items need.
        getApiObjectByTeam("");
    } catch (const std::exception& e) {
        TX_LOG_INFO("Error", std::string(e.what()));
        std::cerr << "initScheduler: " << e.what() << std::endl;
    }

    int counter = 0;
    std::vector<std::pair<double, std::string>> queued;
    // One reading serves the whole list, so all one-time delays are counted from the same moment.
    const double now = SchedulerClock::system().now();
    for (const auto& item : list) {
        // Read outside the try block so that the handler can name the item.
        const std::string title = item.is_object() ? text_of(item, "title") : std::string();
        try {
            if (!item.is_object())
                throw std::invalid_argument("not a record");
            const std::string tname = required_text(item, "tname");
            const std::string tid = required_text(item, "tid");
            bool created = false;
            auto api = team_object(tid, &created);
            if (created)
                api->set_team_name(tname);
            // Done for existing objects too, so each set-up passes on the current credentials.
            api->reloadUserSession(Json{{"credentials", load_local_credentials()}});
            // Tested after the team steps, so a paused item still gets its team object. A value
            // that is not a boolean throws, and the item is skipped.
            if (!item.value("running", false))
                continue;
            auto [function, params] = run_of(api, tbh, item);
            // Init-captures: clang before 16 cannot capture structured bindings.
            ScheduledTaskRunner::Action action = [function = function, params = params] {
                execScheduleFunction(function, params);
            };
            const std::string type = text_of(item, "type");
            if (type == "one_time") {
                // Milliseconds to seconds: 1700000000500 becomes 1700000000.5. The log stores
                // whole seconds, so a run at that moment has ts 1700000000; the search must start
                // from the floor, or it would miss that row.
                const double start = number_of(item, "start", 0) / 1000;
                const int priority = static_cast<int>(number_of(item, "priority", 1));
                // A one-time item runs once: a past start that already has a
                // row in the log is not run again by a reload or a restart.
                if (start < now && function &&
                    log.has_run_since(tbh, title, static_cast<long long>(std::floor(start)))) {
                    TX_LOG_INFO("One-time item already ran; not queued again", title);
                    std::cout << "Already ran: " << title << std::endl;
                } else {
                    // A past start without a row runs at once: start 100 at now 160 gives delay 0,
                    // start 200 gives 40.
                    queued.emplace_back(
                        runner->schedule_one_time_task(std::max(0.0, start - now), priority, action), title);
                }
            } else if (type == "interval") {
                // Start and end are divided by 1000 like a one-time start; the interval is passed
                // on as it stands.
                const double start = number_of(item, "start", 0) / 1000;
                const double end = number_of(item, "end", 0) / 1000;
                const double interval = number_of(item, "interval", 0);
                // A missing interval reads as 0 and is turned away here as well.
                if (interval <= 0) {
                    TX_LOG_INFO("Schedule item skipped: its interval is not above 0", title);
                    std::cout << "Skipped " << title << ": interval " << interval << " is not above 0"
                              << std::endl;
                } else {
                    // The title is the runner's key, so two items with the same title count as
                    // one: a run of either is skipped while the other's is going.
                    queued.emplace_back(runner->schedule_interval_task(start, interval, end, action, title),
                                        title);
                }
            }
            // Counts items that got through without an exception, including those not queued
            // above, so the total can exceed the list printed below.
            ++counter;
        } catch (const std::exception& e) {
            // One bad item does not end the set-up: it is skipped, the rest queued.
            TX_LOG_INFO("Schedule item skipped", title, std::string(e.what()));
            std::cerr << "Schedule item skipped: " << title << ": " << e.what() << std::endl;
        }
    }
    std::cout << "Initialized " << counter << " items in scheduler" << std::endl;
    for (const auto& [due, title] : queued)
        std::cout << local_time(due) << " " << title << std::endl;
    return runner;
}

// With `init` the runner is replaced and everything queued anew; without it just the stored host
// name and items change, and queued events stay. A missing file changes nothing, and errors are
// reported here instead of being thrown.
void loadScheduleConfigAndInit(bool init) {
    const std::filesystem::path path = std::filesystem::path(data_dir()) / "webhost.json";
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return;
    try {
        std::ifstream in(path);
        if (!in)
            throw std::runtime_error("cannot read " + path.string());
        // Parsing comes before any change of state, so a malformed file leaves the previous
        // configuration in force.
        const Json config = Json::parse(in);
        const std::string tbh = config.value("tbh", std::string());
        const Json items = config.contains("schedules") ? config["schedules"] : Json::array();
        if (init) {
            initScheduler(tbh, items);
        } else {
            std::lock_guard lock(state().mutex);
            state().TBH = tbh;
            state().SCH_ITEMS = items.is_array() ? items : Json::array();
        }
    } catch (const std::exception& e) {
        std::cerr << "loadScheduleConfigAndInit: " << e.what() << std::endl;
        TX_LOG_INFO("Error", std::string(e.what()));
    }
}

void execScheduleFunction(const ScheduleFunction& function, const Json& params) {
    if (!function)
        return;
    ScheduleLog log;
    // Stays empty until the row exists, which tells the handler below whether there is a row to
    // take the error text.
    std::optional<long long> id;
    try {
        const std::string tbh = text_of(params, "tbh");
        const std::string sch = text_of(params, "sch");
        const std::string teamId = text_of(params, "teamId");
        const long long now = now_seconds();
        // Each run trims its own item's rows, so an item that no longer runs keeps its old ones.
        log.purge_old(tbh, sch, now);
        id = log.insert_run(now, tbh, sch, teamId);
        if (auto api = scheduler_for_team(teamId))
            api->set_log_id(*id);
        std::cout << "Scheduled: " << *id << " " << local_time(static_cast<double>(now)) << " " << tbh << " "
                  << sch << std::endl;
        const Json result = function(params);
        // Other run modes store no result from here and send no notification.
        if (params.value("runMode", Json()) == "command") {
            const std::string text = result_text(result);
            log.append_out1(*id, text);
            // Looked up after the run, not when it was queued, so changed recipients or a changed
            // regex already apply. An item removed or renamed meanwhile gives null and no
            // notification.
            const Json item = getScheduleObject(sch);
            if (item.is_object() && has_recipients(item) && !text.empty()) {
                // Without a regex the whole text is sent; with one, its first match, and nothing
                // when there is no match.
                std::optional<std::string> message = text;
                const std::string regex = text_of(item, "regex");
                if (!regex.empty())
                    message = regex_first_match(regex, text);
                if (message)
                    queue_notification(Json{{"recipients", item["recipients"]},
                                            {"message", *message},
                                            {"mid", *id},
                                            {"title", sch},
                                            {"tbh", tbh}});
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "Scheduled run failed: " << e.what() << std::endl;
        if (id) {
            try {
                // Appended, not replaced: if the result "done" was stored before the failure, the
                // row reads "doneError: ...".
                log.append_out1(*id, std::string("Error: ") + e.what());
            } catch (const std::exception&) {
                // already logged by the log itself
            }
        }
    }
}

void shutdown_scheduler() {
    auto& s = state();
    std::lock_guard setup(s.setup);
    std::shared_ptr<ScheduledTaskRunner> runner;
    std::vector<std::shared_ptr<ScheduledTaskRunner>> retired;
    std::unique_ptr<Notifier> notifier;
    std::map<std::string, std::shared_ptr<ApiScheduler>> teams;
    {
        // The members are moved out under the lock, but stopping and joining happen without it: a
        // run in progress takes this mutex itself, and waiting for it with the lock held would
        // deadlock.
        std::lock_guard lock(s.mutex);
        runner = std::move(s.runner);
        retired.swap(s.retired);
        notifier = std::move(s.notifier);
        teams.swap(s.apiSchedulers);
    }
    // Every runner is told to stop before the first is waited for, so their last runs finish side
    // by side.
    if (runner)
        runner->stop();
    for (auto& r : retired)
        r->stop();
    // Waits here unless a caller still holds a pointer from initScheduler or scheduler_runner;
    // then the join falls to that holder.
    runner.reset();  // joins
    retired.clear();
    if (notifier)
        notifier->stop();
    // Dropped after the joins, so runs still finishing could lock their weak pointers until then.
    teams.clear();
}

}  // namespace tarvex
