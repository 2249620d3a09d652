#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tarvex {

using Json = nlohmann::ordered_json;

class ApiBase;

// What an operation reaches. A web host serves only some teams: a client of
// another team may still sign in, load its session and switch teams
// (kSession), but nothing that reaches servers, credentials, files, Docker,
// logs or team lists (kTeam, the default).
enum class OperationScope { kSession, kTeam };

// One callable operation: takes the params record (null when the caller gave
// none) and answers a result (null for "nothing"). Every caller (the HTTP
// route, the socket, the desktop bridge, callApi) runs it through the call
// operator, which asks the object first whether its scope is open to it: so
// the rule of which teams are served lives here and in refuse_operation, not
// in each operation.
struct Operation {
    std::function<Json(ApiBase&, const Json& params)> run;
    OperationScope scope = OperationScope::kTeam;

    Json operator()(ApiBase& self, const Json& params) const;
};
// Operation name -> handler. A class's table holds its own operations and
// those of its bases; a redefined operation replaces the base's entry.
using OperationTable = std::map<std::string, Operation>;

// Wraps a member function of class C as a table entry. Virtual members
// dispatch virtually, so a subclass override is what gets called.
template <class C, Json (C::*Member)(const Json&)>
Operation bind_operation(OperationScope scope = OperationScope::kTeam) {
    return Operation{
        [](ApiBase& self, const Json& params) { return (static_cast<C&>(self).*Member)(params); }, scope};
}

// The base table extended by `own` entries (which replace same-named ones).
OperationTable extend_operations(const OperationTable& base, OperationTable own);

// True for a record whose `errinfo` is present and not empty: a failure by
// the result convention.
bool has_errinfo(const Json& result);

// Root of the API object chain: a client's identity and theme.
//
// Threads: API objects are shared between request handlers, the desktop
// bridge, SSH read loops and the scheduler. Every field of the object (in this
// class and below) is guarded by `mutex_`, which is held only for a read or a
// change, never across an operation, a cloud call or an SSH command.
class ApiBase {
  public:
    explicit ApiBase(std::string client_id = {}, std::string user_agent = {});
    virtual ~ApiBase();

    ApiBase(const ApiBase&) = delete;
    ApiBase& operator=(const ApiBase&) = delete;

    virtual const char* class_name() const { return "ApiBase"; }

    // The operation table of the object's class (only names in it are
    // callable from outside).
    virtual const OperationTable& operations() const { return class_operations(); }
    static const OperationTable& class_operations();
    std::vector<std::string> operation_names() const;
    // Null when the name is not in the table.
    const Operation* find_operation(const std::string& name) const;

    // The generic entry: runs the named operation; an unknown name or an
    // escaped failure becomes an `errinfo` record. `args` null = no params.
    Json callApi(const std::string& functionName, const Json& args = nullptr);

    Json setTheme(const Json& params);

    // The refusal of an operation of `scope` for this object's client, or
    // null when it may run. The base refuses nothing.
    virtual Json refuse_operation(OperationScope scope) const;

    // Ends every SSH session the object holds, so that threads waiting on
    // one (an operation, a pipeline) return; for server shutdown. Any thread.
    virtual void close_sessions() {}

    bool isDesktopVersion() const;
    bool isMobileVersion() const;

    std::string clientId() const;
    void set_client_id(std::string id);
    std::string clientUserAgent() const;
    void set_client_user_agent(std::string user_agent);
    std::string themeType() const;
    std::string backendHost() const;
    void set_backend_host(std::string host);
    std::string signInMessage() const;
    void set_sign_in_message(std::string message);

  protected:
    mutable std::mutex mutex_;  // the object's one lock (see class comment)
    std::string clientId_;
    std::string clientUserAgent_;
    std::string themeType_ = "dark";
    std::string backendHost_ = "http://127.0.0.1:19790";
    std::string signInMessage_;
};

}  // namespace tarvex
