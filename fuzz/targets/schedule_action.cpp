// A schedule item's action text (":task@server", "@server:task", "!pipeline").
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_environment.h"
#include "scheduler/schedule_action.h"

// The task check applies to that kind alone, so other kinds may leave either key empty. The three
// parsers after it get the same text whatever the kind, and their results are dropped: they fail a
// run by crashing or throwing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tarvex::fuzz::FuzzEnvironment::get();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const tarvex::ScheduleAction action = tarvex::parse_schedule_action(text);
    if (action.kind == tarvex::ScheduleAction::Kind::Task &&
        (action.target.taskKey.empty() || action.target.serverKey.empty()))
        std::abort();  // a task action always names both
    (void)tarvex::parse_task_string0(text);
    (void)tarvex::parse_task_string1(text);
    (void)tarvex::parse_task_string2(text);
    return 0;
}
