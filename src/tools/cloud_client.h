#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>

#include "tools/target_addresses.h"

namespace tarvex {

// The one HTTP client of the program (libcurl). Every call is independent (a
// new connection each time, no shared state) so any thread may call any of
// these at once; a call blocks until the answer or the 10-second time-out of
// the whole exchange. Only http and https, no redirects followed, answers of
// at most 1 MiB. HTTPS verifies the certificate chain and the host name.
// Every failure (connection, refused address, certificate, time-out, size,
// status >= 400, a body that is not UTF-8 JSON) prints to stderr and gives
// null.

using HttpHeaders = std::map<std::string, std::string>;

// The client on whose behalf a cloud call is made: its session token and user
// agent, copied out of the API object so that no object lock is held while
// the request runs.
struct CloudCaller {
    std::string token;
    std::string user_agent;
};

// `targets`: the addresses the connection may go to (a target named by a
// user rather than the operator).
nlohmann::ordered_json send_get_request(const std::string& url, const nlohmann::ordered_json& data = {},
                                        const HttpHeaders& headers = {},
                                        const TargetAddresses& targets = TargetAddresses());
nlohmann::ordered_json send_post_request(const std::string& url, const nlohmann::ordered_json& data = {},
                                         const HttpHeaders& headers = {});
// The record form-encoded as the body (OAuth token endpoints want this).
nlohmann::ordered_json send_form_post_request(const std::string& url, const nlohmann::ordered_json& data = {},
                                              const HttpHeaders& headers = {});
nlohmann::ordered_json send_delete_request(const std::string& url, const nlohmann::ordered_json& data = {},
                                           const HttpHeaders& headers = {});

// POST / DELETE to TARVEX_HOST + "/txapi" + path, with the caller's bearer
// token and user agent when they are not empty.
nlohmann::ordered_json callServerApiPost(const std::string& path, const nlohmann::ordered_json& params,
                                         const std::optional<CloudCaller>& caller = std::nullopt);
nlohmann::ordered_json callServerApiDelete(const std::string& path, const nlohmann::ordered_json& params,
                                           const std::optional<CloudCaller>& caller = std::nullopt);

// The record's keys and values form-encoded as in HTML forms (UTF-8
// percent-encoding, blank as "+", pairs joined by "&").
std::string form_encode(const nlohmann::ordered_json& data);

}  // namespace tarvex
