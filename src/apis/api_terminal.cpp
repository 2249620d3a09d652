#include "apis/api_terminal.h"

#include "apis/task_execution.h"

namespace tarvex {

std::string ApiTerminal::execTask(const std::string& taskKey, const Json& taskObj,
                                  const std::vector<std::string>& taskCmds, SSHClient& client, bool output,
                                  bool isCommandMode) {
    return tarvex::execTask(taskKey, taskObj, taskCmds, client, output, isCommandMode, themeType());
}

void ApiTerminal::setWorkspaceWorkingChannel(const std::string&) {}

}  // namespace tarvex
