/*
 * Repeats one API call with pauses until the log's first row holds the text, and returns the last
 * answer without an error when it never does, so the caller has to check what it got.
 */
#include "support/schedule_logs.h"

#include <chrono>
#include <thread>

namespace tarvex::test {

Json await_schedule_log(ApiBase& desktop, const Json& query, const std::string& text) {
    Json logs;
    for (int i = 0; i < 600; ++i) {
        logs = desktop.callApi("callFetchScheduleLogs", query);
        // The total is tested first because an empty log has no row 0 to read.
        if (logs.value("total", 0) >= 1 && logs["list"][0].value("out1", "").find(text) != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return logs;
}

}  // namespace tarvex::test
