#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "apis/api_registry.h"
#include "apis/token_confirmation.h"

namespace tarvex {

// Holds the API objects of browser and mobile clients to the account
// service's word: a token is asked about again once its confirmation is
// older than the re-check interval, and the object is dropped (its streams
// and SSH sessions end) when the service refuses it; an object without open
// streams that nobody has used for the idle limit is dropped too. The
// desktop window's own object is never touched.
//
// Threads: confirm() and sweep() may be called from any thread and make
// cloud calls without holding a lock. The keeper's own thread sweeps until
// the keeper is destroyed (which joins it; a cloud call in progress ends
// within its time-out first).
class ClientKeeper {
  public:
    ClientKeeper(std::chrono::milliseconds recheck, std::chrono::milliseconds idle_limit);
    ~ClientKeeper();

    ClientKeeper(const ClientKeeper&) = delete;
    ClientKeeper& operator=(const ClientKeeper&) = delete;

    // Before the client uses `api` (registered under `client_id`, its token
    // matched): the token's confirmation, asked for when it is older than
    // `recheck`; a refused object has been dropped on return.
    static TokenConfirmation::Outcome confirm(const std::string& client_id, const ApiRegistry::Ptr& api,
                                              std::chrono::milliseconds recheck);
    // One round over the registry: confirms the objects whose streams are
    // open and drops the idle ones.
    static void sweep(std::chrono::milliseconds recheck, std::chrono::milliseconds idle_limit);

  private:
    void run();

    const std::chrono::milliseconds recheck_;
    const std::chrono::milliseconds idle_limit_;
    std::mutex mutex_;  // guards stopping_
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;  // last: started once the members above exist
};

}  // namespace tarvex
