/*
 * Builds and runs the named operations of an API object and keeps its identity, theme and sign-in
 * message. A call enters callApi, which looks the name up in the virtual operations() table, then
 * goes through Operation's call operator, where refuse_operation may stop it before the handler
 * runs. Exceptions thrown on that path come back as `errinfo` records. The accessors take the
 * mutex for one copy or one assignment.
 */
#include "apis/api_base.h"

#include <exception>

#include "consts/consts.h"
#include "tools/log.h"

namespace tarvex {

// The base table is copied, so a parent's shared static table stays unchanged, while `own` is
// taken by value so its handlers can be moved out.
OperationTable extend_operations(const OperationTable& base, OperationTable own) {
    OperationTable table = base;
    for (auto& [name, handler] : own)
        table[name] = std::move(handler);
    return table;
}

bool has_errinfo(const Json& result) {
    if (!result.is_object())
        return false;
    auto it = result.find("errinfo");
    if (it == result.end() || it->is_null())
        return false;
    if (it->is_string())
        return !it->get_ref<const std::string&>().empty();
    // For other JSON types empty() is true only of an empty array or object, so {"errinfo": 0} and
    // {"errinfo": false} count as failures while {"errinfo": {}} does not.
    return !it->empty();
}

Json Operation::operator()(ApiBase& self, const Json& params) const {
    if (Json refused = self.refuse_operation(scope); !refused.is_null())
        return refused;
    return run(self, params);
}

ApiBase::ApiBase(std::string client_id, std::string user_agent)
    : clientId_(std::move(client_id)), clientUserAgent_(std::move(user_agent)) {}

ApiBase::~ApiBase() = default;

const OperationTable& ApiBase::class_operations() {
    // Built once, on first use, and kept until the program ends, so pointers from find_operation
    // into this table stay valid.
    static const OperationTable table = {
        {"setTheme", bind_operation<ApiBase, &ApiBase::setTheme>(OperationScope::kSession)},
    };
    return table;
}

std::vector<std::string> ApiBase::operation_names() const {
    std::vector<std::string> names;
    for (const auto& entry : operations())
        names.push_back(entry.first);
    return names;
}

const Operation* ApiBase::find_operation(const std::string& name) const {
    const OperationTable& table = operations();
    auto it = table.find(name);
    return it == table.end() ? nullptr : &it->second;
}

Json ApiBase::callApi(const std::string& functionName, const Json& args) {
    // clientId() locks and releases the mutex here, before the handler runs; a handler such as
    // setTheme locks it again, and std::mutex is not recursive.
    TX_LOG_INFO(std::string(class_name()) + ".callApi", clientId(), functionName);
    const Operation* operation = find_operation(functionName);
    if (!operation)
        return Json{{"errinfo", "Api not found: " + functionName}};
    try {
        return (*operation)(*this, args);
    } catch (const std::exception& e) {
        return Json{{"errinfo", "Failed: (" + functionName + ") " + e.what()}};
    } catch (...) {
        return Json{{"errinfo", "Failed: (" + functionName + ") unknown error"}};
    }
}

Json ApiBase::refuse_operation(OperationScope) const {
    return nullptr;
}

Json ApiBase::setTheme(const Json& params) {
    if (params.is_object()) {
        auto it = params.find("type");
        if (it != params.end()) {
            std::lock_guard lock(mutex_);
            // A value that is not text is stored as its JSON text: 5 becomes "5" and null becomes
            // "null". Without a `type` the theme stays as it was.
            themeType_ = it->is_string() ? it->get<std::string>() : it->dump();
        }
    }
    return nullptr;
}

bool ApiBase::isDesktopVersion() const {
    return is_desktop_user_agent(clientUserAgent());
}

bool ApiBase::isMobileVersion() const {
    return clientUserAgent().find("TarvexMobile") != std::string::npos;
}

std::string ApiBase::clientId() const {
    std::lock_guard lock(mutex_);
    // The copy is made before the lock is released; a reference would let callers read the string
    // while a setter changes it.
    return clientId_;
}

void ApiBase::set_client_id(std::string id) {
    std::lock_guard lock(mutex_);
    clientId_ = std::move(id);
}

std::string ApiBase::clientUserAgent() const {
    std::lock_guard lock(mutex_);
    return clientUserAgent_;
}

void ApiBase::set_client_user_agent(std::string user_agent) {
    std::lock_guard lock(mutex_);
    clientUserAgent_ = std::move(user_agent);
}

std::string ApiBase::themeType() const {
    std::lock_guard lock(mutex_);
    return themeType_;
}

std::string ApiBase::backendHost() const {
    std::lock_guard lock(mutex_);
    return backendHost_;
}

void ApiBase::set_backend_host(std::string host) {
    std::lock_guard lock(mutex_);
    backendHost_ = std::move(host);
}

std::string ApiBase::signInMessage() const {
    std::lock_guard lock(mutex_);
    return signInMessage_;
}

void ApiBase::set_sign_in_message(std::string message) {
    std::lock_guard lock(mutex_);
    signInMessage_ = std::move(message);
}

}  // namespace tarvex
