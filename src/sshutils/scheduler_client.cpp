/*
 * Empties the client's display hooks, so that of all a run's events only the output of a finished
 * command goes on to the sink; with a null sink that is dropped too.
 */
#include "sshutils/scheduler_client.h"

#include <exception>

#include "tools/log.h"

namespace tarvex {

void SchedulerClient::onChannelData(std::string_view) {}

void SchedulerClient::onChannelString(const std::string&) {}

void SchedulerClient::updateWorkspaceTabTitle(const std::string&) {}

void SchedulerClient::channelCommandStart(const std::string&) {}

void SchedulerClient::channelCommandFinished(const std::string& result) {
    if (!sink_)
        return;
    try {
        sink_->command_finished(result);
    } catch (const std::exception& e) {
        TX_LOG_ERROR("channelCommandFinished", std::string(e.what()));
    }
}

}  // namespace tarvex
