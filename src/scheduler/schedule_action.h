#pragma once

#include <string>
#include <string_view>

namespace tarvex {

inline constexpr char indexTaskSign = ':';
inline constexpr char indexPipelineSign = '!';
inline constexpr char indexServerSign = '@';

// A task action's two names; both empty when the text names no task.
struct TaskTarget {
    std::string taskKey;
    std::string serverKey;
    bool operator==(const TaskTarget&) const = default;
};

// What a schedule item's action runs.
struct ScheduleAction {
    enum class Kind { Nothing, Task, Pipeline };
    Kind kind = Kind::Nothing;
    std::string pipelineName;  // for Pipeline: the text after "!", untrimmed
    TaskTarget target;         // for Task: both names non-empty
};

// ":" task "@" server, or "@" server ":" task. Pure functions; any thread.
TaskTarget parse_task_string0(std::string_view text);
// The task comes first: ":(.*?)@(.*)" searched in the text.
TaskTarget parse_task_string1(std::string_view text);
// The server comes first: "@(.*?):(.*)" searched in the text.
TaskTarget parse_task_string2(std::string_view text);

ScheduleAction parse_schedule_action(std::string_view action);

}  // namespace tarvex
