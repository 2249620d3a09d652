#pragma once

#include <memory>

#include "apis/api_base.h"
#include "winhost/bridge_target.h"

namespace tarvex {

// Exposes an API object's operation table and its `callApi` to a window's
// page. Any thread, as the window host calls it from its bridge threads.
class ApiBridgeTarget : public BridgeTarget {
  public:
    explicit ApiBridgeTarget(std::shared_ptr<ApiBase> api) : api_(std::move(api)) {}

    std::vector<std::string> operation_names() const override { return api_->operation_names(); }
    Json call_operation(const std::string& name, const Json& params) override;
    Json call_api(const std::string& function_name, const Json& args) override;

  private:
    const std::shared_ptr<ApiBase> api_;
};

}  // namespace tarvex
