#include "sshutils/scheduler_client.h"

namespace tarvex {

void SchedulerClient::onChannelData(std::string_view) {}

void SchedulerClient::onChannelString(const std::string&) {}

void SchedulerClient::updateWorkspaceTabTitle(const std::string&) {}

void SchedulerClient::channelCommandStart(const std::string&) {}

void SchedulerClient::channelCommandFinished(const std::string&) {}

}  // namespace tarvex
