#pragma once

#include "apis/transfer_root.h"
#include "sshutils/ssh_client.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tarvex {

// Running one task on one connection, and merging pipeline steps. Called on
// the caller's thread (an API call, a pipeline runner, the scheduler, or a
// connection's read loop while it opens a shell); they keep no state.

// Runs the task `taskKey` (record `taskObj`, empty when there is none;
// commands `taskCmds`) on `client`: a transfer, or its commands queued in the
// shell by line, as one block or as a sourced script file, or, with
// `isCommandMode`, each run beside the shell with its output collected.
// Everything it writes into the client's stream is also returned. The header
// background follows `themeType` ("dark" gives gray). A failed exec request
// in command mode, and a folder that cannot be made during an upload, throw.
std::string execTask(const std::string& taskKey, const nlohmann::ordered_json& taskObj,
                     const std::vector<std::string>& taskCmds, SSHClient& client, bool output,
                     bool isCommandMode, const std::string& themeType);

// Whether `taskObj` is an upload or a download.
bool is_transfer_task(const nlohmann::ordered_json& taskObj);

// `taskObj` with the local side of a transfer task (an upload's `source`, a
// download's `destination`) resolved by `root`; any other task as it is.
// Throws PathRefused (apis/transfer_root.h) for a local side outside it.
nlohmann::ordered_json transfer_task_within(const nlohmann::ordered_json& taskObj, const TransferRoot& root);

// One step per distinct `target`, in order of first appearance, with the
// `tasks` of all its steps concatenated. Throws std::invalid_argument for a
// step without `target` or `tasks`.
nlohmann::ordered_json merge_steps(const nlohmann::ordered_json& steps);

// The name a script task's file has on the server (in ~/.tarvex/cache/):
// <key>.sh. Each run writes its script to a temporary file of its own in
// <data folder>/localcache, uploads it under this name and removes it.
std::string task_script_name(const std::string& taskKey);

}  // namespace tarvex
