#include "server/client_keeper.h"

#include <algorithm>
#include <exception>

#include "tools/log.h"

namespace tarvex {

ClientKeeper::ClientKeeper(std::chrono::milliseconds recheck, std::chrono::milliseconds idle_limit)
    : recheck_(recheck), idle_limit_(idle_limit), thread_([this] { run(); }) {}

ClientKeeper::~ClientKeeper() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

TokenConfirmation::Outcome ClientKeeper::confirm(const std::string& client_id, const ApiRegistry::Ptr& api,
                                                 std::chrono::milliseconds recheck) {
    if (client_id == apiInstances.desktop_client_id())
        return TokenConfirmation::Outcome::kConfirmed;
    const TokenConfirmation::Outcome outcome =
        api->token_confirmation().ensure(recheck, [&api] { return api->ask_service_about_token(); });
    if (outcome == TokenConfirmation::Outcome::kRefused && apiInstances.retire(client_id, api))
        TX_LOG_INFO("Client dropped: the account service refused its token", client_id);
    return outcome;
}

void ClientKeeper::sweep(std::chrono::milliseconds recheck, std::chrono::milliseconds idle_limit) {
    const std::string desktop = apiInstances.desktop_client_id();
    for (const auto& [client_id, api] : apiInstances.snapshot()) {
        if (client_id == desktop)
            continue;
        if (!api->socketConnections().empty()) {
            confirm(client_id, api, recheck);
        } else if (TokenConfirmation::Clock::now() - api->token_confirmation().last_used() >= idle_limit &&
                   apiInstances.retire(client_id, api)) {
            TX_LOG_INFO("Client dropped: idle", client_id);
        }
    }
}

void ClientKeeper::run() {
    const auto period = std::clamp(std::min(recheck_, idle_limit_) / 4, std::chrono::milliseconds(100),
                                   std::chrono::milliseconds(1000));
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, period, [this] { return stopping_; })) {
        lock.unlock();
        try {
            sweep(recheck_, idle_limit_);
        } catch (const std::exception& e) {
            TX_LOG_ERROR("Client sweep failed", e.what());
        }
        lock.lock();
    }
}

}  // namespace tarvex
