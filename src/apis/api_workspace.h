#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "apis/api_terminal.h"

namespace tarvex {

class WebSocketSSHClient;

// Adds the workspace: one connection per server whose output goes to the
// page's "workspace" stream (combinedConnections), the working channel that
// receives the workspace's typed input, tasks on servers and pipelines.
//
// Threads as for ApiBase: operations arrive from API calls, the WebSocket
// handler (input, resize, close) and pipeline or scheduler threads at once.
// combinedMutex_ is held only for a look-up or a change of the registry, never
// while a connection opens or closes, a task runs or a frame is sent. Every
// connection is owned by the registry (or, while it opens, by the thread
// opening it); closeCombConnections and the destructor retire them, so that a
// pipeline thread still holding one cannot connect it again.
//
// Closing the workspace ends its epoch: a connection that was still opening
// is closed instead of registered, and a pipeline running on the object stops
// before its next task, so that nothing opens connections no stream shows.
class ApiWorkspace : public ApiTerminal {
  public:
    using ApiTerminal::ApiTerminal;
    ~ApiWorkspace() override;

    const char* class_name() const override { return "ApiWorkspace"; }
    const OperationTable& operations() const override { return class_operations(); }
    static const OperationTable& class_operations();

    // Operations.
    Json closeCombConnections(const Json& params);
    Json resizeAllCombChannel(const Json& params);
    Json sendCombinedInput(const Json& params);
    Json testIfTaskCanRunOnServer(const Json& params);
    Json testIfPipelineCanRun(const Json& params);
    Json runTaskInTerminal(const Json& params);
    Json callTask(const Json& params);
    Json callPipeline(const Json& params);

    // Internal members.
    // Opens the server's workspace connection unless it has one. A second
    // call while the first is still connecting waits for that attempt.
    Json createCombConnection(const std::string& serverKey);
    void resizeCombChannel(const std::string& serverKey, int width, int height);
    // The text execTask wrote, an `errinfo` record, or null.
    Json taskOnServer(const std::string& taskKey, const std::string& serverKey, bool isCommandMode = false);
    // The server's workspace connection, or null.
    std::shared_ptr<WebSocketSSHClient> combinedConnection(const std::string& serverKey) const;
    // The server's workspace connection, opened when it has none: an
    // `errinfo` record, or null with `client` set.
    Json open_combined_connection(const std::string& serverKey, std::shared_ptr<WebSocketSSHClient>& client);
    std::size_t combinedConnectionCount() const override;
    // Also ends the workspace's epoch: a pipeline stops before its next task.
    void close_sessions() override;

    // A pipeline's merged steps as (server key, task names) pairs.
    using PipelinePlan = std::vector<std::pair<std::string, std::vector<std::string>>>;

  protected:
    // The common steps of the operations that work on a server's workspace
    // connection: the access right `right` (else `refusal`), then the
    // connection of the params' `target`, opened on first use. Gives an
    // `errinfo` record, or null with `client` set.
    Json server_connection(const Json& params, const std::string& right, const std::string& refusal,
                           std::shared_ptr<WebSocketSSHClient>& client);

    // Builds and connects one server's client. Called with no lock held, as
    // connecting takes seconds; throws for unusable connection data, which
    // createCombConnection answers with an `errinfo` record. The scheduler's
    // object makes connections that log instead of showing.
    virtual std::shared_ptr<WebSocketSSHClient> make_comb_client(const std::string& serverKey,
                                                                 const Json& server);

  private:
    bool task_can_run(const std::string& serverKey);
    // The first server of a pipeline's plan found busy, if any.
    std::optional<std::string> busy_server(const PipelinePlan& plan);
    // Writes LF + the red busy text into the server's stream, if it has one.
    void tell_busy(const std::string& serverKey);
    void set_working_channel(WebSocketSSHClient& client, const std::string& serverKey);
    std::uint64_t workspace_epoch() const;
    // Sleeps `seconds` unless the workspace closes first; false if it did.
    bool pause_unless_closed(double seconds, std::uint64_t epoch);
    // Polls until the server's queued work is done or can make no progress.
    void wait_for_server(const std::string& serverKey, std::uint64_t epoch);

    mutable std::mutex combinedMutex_;  // guards the four members below
    std::condition_variable combinedChanged_;
    // Server key -> connection, in insertion order.
    std::vector<std::pair<std::string, std::shared_ptr<WebSocketSSHClient>>> combinedConnections_;
    // Server keys whose connection is being opened.
    std::set<std::string> connecting_;
    // Bumped by every closeCombConnections.
    std::uint64_t epoch_ = 0;
};

}  // namespace tarvex
