/*
 * Runs action strings through parse_schedule_action and compares the kind, the task and server
 * pair and the pipeline name with a table of expected results. Both orders, ":task@server" and
 * "@server:task", must give the same target. A leading "!" makes the rest of the string a pipeline
 * name.
 */
#include <gtest/gtest.h>

#include "scheduler/schedule_action.h"

namespace tarvex {
namespace {

using Kind = ScheduleAction::Kind;

TEST(ScheduleAction, Grammar) {
    struct Case {
        const char* action;
        Kind kind;
        const char* task;
        const char* server;
        const char* pipeline;
    };
    // Spaces around a task or server are trimmed, but a pipeline name keeps its own, as " Deploy "
    // shows. A Nothing row can still carry half a target: ":task@" yields the task and "@web1" the
    // server.
    const Case cases[] = {
        {":Git pull @web1", Kind::Task, "Git pull", "web1", ""},
        {"@web1:Git pull", Kind::Task, "Git pull", "web1", ""},
        {" @ web1 : Git pull ", Kind::Task, "Git pull", "web1", ""},
        {"@web1:Backup: nightly", Kind::Task, "Backup: nightly", "web1",
         ""},                                          // ":" in the task, server first
        {":a:b@web1", Kind::Task, "a:b", "web1", ""},  // later ":" in the task
        {":Deploy@web1@x", Kind::Task, "Deploy", "web1@x", ""},
        {"!Deploy all", Kind::Pipeline, "", "", "Deploy all"},
        {"! Deploy ", Kind::Pipeline, "", "", " Deploy "},
        {"@web1", Kind::Nothing, "", "web1", ""},
        {"@", Kind::Nothing, "", "", ""},
        {":Git pull", Kind::Nothing, "", "", ""},
        {":@web1", Kind::Nothing, "", "web1", ""},
        {":task@", Kind::Nothing, "task", "", ""},
        {"", Kind::Nothing, "", "", ""},
        {"Git pull", Kind::Nothing, "", "", ""},
        {":Git\npull@web1", Kind::Nothing, "", "", ""},  // the groups stay on one line
    };
    for (const auto& c : cases) {
        const ScheduleAction parsed = parse_schedule_action(c.action);
        EXPECT_EQ(parsed.kind, c.kind) << c.action;
        EXPECT_EQ(parsed.target, (TaskTarget{c.task, c.server})) << c.action;
        EXPECT_EQ(parsed.pipelineName, c.pipeline) << c.action;
    }
}

}  // namespace
}  // namespace tarvex
