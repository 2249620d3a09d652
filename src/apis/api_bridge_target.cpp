/*
 * Passes calls from a window's page to the shared API object: call_operation throws for an unknown
 * name, while callApi answers with an errinfo record.
 */
#include "apis/api_bridge_target.h"

#include <stdexcept>

namespace tarvex {

Json ApiBridgeTarget::call_operation(const std::string& name, const Json& params) {
    const Operation* operation = api_->find_operation(name);
    if (!operation)
        throw std::invalid_argument("Api not found: " + name);
    return (*operation)(*api_, params);
}

Json ApiBridgeTarget::call_api(const std::string& function_name, const Json& args) {
    return api_->callApi(function_name, args);
}

}  // namespace tarvex
