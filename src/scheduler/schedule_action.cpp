#include "scheduler/schedule_action.h"

#include <algorithm>

namespace tarvex {
namespace {

std::string trimmed(std::string_view text) {
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

// One form of a task action: the sign that opens it, the sign that splits it,
// and which of the two groups is the task.
struct TaskForm {
    char opening;
    char split;
    bool task_first;
};

constexpr TaskForm kTaskForms[] = {
    {indexTaskSign, indexServerSign, true},   // ":" task "@" server
    {indexServerSign, indexTaskSign, false},  // "@" server ":" task
};

// Searches "<opening>(.*?)<split>(.*)" as a regular-expression search would:
// the leftmost opening sign that has a split sign after it on the same line;
// the first group is the shortest text up to that split sign, the second the
// rest of that line.
TaskTarget search_form(std::string_view text, const TaskForm& form) {
    for (std::size_t open = text.find(form.opening); open != std::string_view::npos;
         open = text.find(form.opening, open + 1)) {
        const std::size_t line_end = std::min(text.find('\n', open), text.size());
        const std::size_t split = text.find(form.split, open + 1);
        if (split == std::string_view::npos || split >= line_end)
            continue;
        std::string first = trimmed(text.substr(open + 1, split - open - 1));
        std::string second = trimmed(text.substr(split + 1, line_end - split - 1));
        if (form.task_first)
            return {std::move(first), std::move(second)};
        return {std::move(second), std::move(first)};
    }
    return {};
}

}  // namespace

TaskTarget parse_task_string1(std::string_view text) {
    return search_form(text, kTaskForms[0]);
}

TaskTarget parse_task_string2(std::string_view text) {
    return search_form(text, kTaskForms[1]);
}

TaskTarget parse_task_string0(std::string_view text) {
    const std::size_t task = text.find(indexTaskSign);
    const std::size_t server = text.find(indexServerSign);
    if (task != std::string_view::npos && server != std::string_view::npos)
        return task < server ? parse_task_string1(text) : parse_task_string2(text);
    if (server != std::string_view::npos) {
        std::string rest(text);
        std::erase(rest, indexServerSign);
        return {"", trimmed(rest)};
    }
    return {};
}

ScheduleAction parse_schedule_action(std::string_view action) {
    ScheduleAction result;
    if (!action.empty() && action.front() == indexPipelineSign) {
        result.kind = ScheduleAction::Kind::Pipeline;
        result.pipelineName = std::string(action.substr(1));
        return result;
    }
    if (action.find(indexServerSign) == std::string_view::npos &&
        action.find(indexTaskSign) == std::string_view::npos)
        return result;
    result.target = parse_task_string0(action);
    if (!result.target.taskKey.empty() && !result.target.serverKey.empty())
        result.kind = ScheduleAction::Kind::Task;
    return result;
}

}  // namespace tarvex
