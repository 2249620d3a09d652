// An operation's params record as the page sends it, through callApi, for the
// operations that take text from the page and answer without a server or
// the cloud service. The first byte picks the operation, the rest is the
// params' JSON text. The client holds a session with servers, tasks and a
// pipeline, so look-ups find something.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include "apis/api_desktop.h"
#include "fuzz_environment.h"
#include "tools/json_text.h"

namespace {

const char* const kOperations[] = {
    "setTheme",
    "testApi",
    "hasPermission",
    "get_absolute_path",
    "addExcludeToFolder",
    "getGlobalExcludes",
    "updateGlobalExcludes",
    "testIfPipelineCanRun",
    "resizeTermChannel",
    "sendTerminalInput",
    "closeTermConnection",
    "closeAllTerminals",
    "closeCombConnections",
    "resizeAllCombChannel",
    "sendCombinedInput",
    "deleteScheduleLogOne",
    "deleteScheduleLogs",
    "update_session",
    "testIfTaskCanRunOnServer",
};

tarvex::Json session_record() {
    return tarvex::Json::parse(R"({
      "team0": "T1", "teams": {"T1": {"tname": "One"}},
      "servers": [{"key": "web", "address": "127.0.0.1", "port": 1, "username": "u", "password": "p"},
                  {"key": "db", "address": "127.0.0.1", "port": "1", "tasks": ["build"]}],
      "tasks": [{"name": "build", "cmds": ["make", "make install"]}, {"name": "bare"}],
      "pipelines": [{"name": "deploy", "steps": [{"target": "web", "tasks": ["build"]}]}],
      "accesses": {"writable": true, "terminal": true, "sftp": true, "docker": false},
      "folders": [{"path": "/src"}], "excludes": ["*.log node_modules", "build"]
    })");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tarvex::fuzz::FuzzEnvironment::get();
    if (size == 0)
        return 0;
    const char* name = kOperations[data[0] % std::size(kOperations)];
    const tarvex::Json params =
        tarvex::parse_json_or_discarded(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    if (params.is_discarded())
        return 0;
    tarvex::ApiDesktop api("fuzz", "fuzz-agent TarvexDesktop");
    api.adopt_session_reply(session_record(), tarvex::Json::object());
    (void)api.callApi(name, params);
    return 0;
}
