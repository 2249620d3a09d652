/*
 * Runs tarvex-cloud as a child process over a prepared data folder and makes accounts on it
 * through its HTTP endpoints. The JSON settings are written before the child starts, since the
 * folder is passed on its command line. A sign-up goes through a signed getready, the e-mail form,
 * a mailed code where one is asked for, and finish; the state from the first answer is sent with
 * each later step.
 */
#include "support/cloud_process.h"

#include <fstream>
#include <stdexcept>

#include "support/http_call.h"
#include "tools/cloud_client.h"
#include "tools/hmac.h"
#include "tools/json_text.h"

namespace tarvex::test {
namespace {

std::vector<std::string> cloud_command(const std::filesystem::path& data, const std::string& database,
                                       const std::vector<std::string>& extra_args) {
    // "{port}" stays literal here: PeerProcess puts in the port it picks, anew for each start
    // attempt.
    std::vector<std::string> args = {std::string(TARVEX_BIN_DIR) + "/tarvex-cloud",
                                     "--listen",
                                     "127.0.0.1:{port}",
                                     "--data",
                                     data.string(),
                                     "--debug"};
    if (!database.empty()) {
        args.push_back("--database");
        args.push_back(database);
    }
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return args;
}

std::filesystem::path prepared_data(const TempDir& dir, const std::string& host_keys,
                                    const std::string& providers) {
    const std::filesystem::path data = dir.path() / "data";
    std::filesystem::create_directories(data);
    std::ofstream(data / "tbhs.json") << host_keys;
    if (!providers.empty())
        std::ofstream(data / "oauth.json") << providers;
    return data;
}

// The value of `key` in the query of `url` (values here need no decoding).
std::string query_value(const std::string& url, const std::string& key) {
    const std::size_t q = url.find('?');
    if (q == std::string::npos)
        return {};
    const std::string query = "&" + url.substr(q + 1);
    const std::size_t at = query.find("&" + key + "=");
    if (at == std::string::npos)
        return {};
    const std::size_t start = at + key.size() + 2;
    // For the last parameter find gives npos; the huge count is cut to the end of the string.
    return query.substr(start, query.find('&', start) - start);
}

nlohmann::ordered_json post_json(const std::string& url, const nlohmann::ordered_json& body) {
    const HttpResult r = http_call("POST", url, body.dump(), {"Content-Type: application/json"});
    nlohmann::ordered_json reply = parse_json_or_discarded(r.body);
    // A status of 200 is not enough: an answer carrying "errinfo" is a failure too.
    if (r.status != 200 || !reply.is_object() || reply.contains("errinfo"))
        throw std::runtime_error(url + " answered " + std::to_string(r.status) + ": " + r.body);
    return reply;
}

}  // namespace

std::string CloudProcess::sign_up(const std::string& origin, const std::string& origin_key,
                                  const std::string& email, const std::string& password,
                                  SmtpSink* mail) const {
    nlohmann::ordered_json ready = {{"cid", "c"}, {"ua", "u"}, {"tbh", origin}, {"nonce", "n0nce123"}};
    // The right side is evaluated first, so the signed text does not yet hold "sig".
    ready["sig"] = hmac_sha256_hex(origin_key, to_sorted_compact_json(ready));
    const std::string state = post_json(url() + "/txapi/signin/getready", ready).value("state", "");
    HttpResult page = http_call(
        "POST", url() + "/email-oauth",
        form_encode({{"state", state}, {"email", email}, {"password", password}, {"mode", "signup"}}),
        {"Content-Type: application/x-www-form-urlencoded"});
    // A 200 here is taken as the page that asks for the mailed code; without `mail` it ends in the
    // throw below.
    if (mail && page.status == 200)
        page =
            http_call("POST", url() + "/email-oauth",
                      form_encode({{"state", state}, {"code", mail->code_for(email)}, {"mode", "confirm"}}),
                      {"Content-Type: application/x-www-form-urlencoded"});
    // Success is the redirect itself, which http_call does not follow, so its Location still holds
    // the code.
    if (page.status != 303)
        throw std::runtime_error("sign-up page answered " + std::to_string(page.status) + ": " + page.body);
    const nlohmann::ordered_json finish =
        post_json(url() + "/txapi/signin/finish",
                  {{"code", query_value(page.location, "code")}, {"state", state}, {"cid", "c"}});
    return finish["data"].value("token", "");
}

// The members are built in declared order, folder, files, process, and destroyed in reverse, so
// the child has ended before its folder goes.
CloudProcess::CloudProcess(const std::string& database, const std::vector<std::string>& extra_args,
                           const std::string& host_keys, const std::string& providers)
    : dir_(std::make_unique<TempDir>("/tmp", "tarvex-cloud-")),
      data_(prepared_data(*dir_, host_keys, providers)),
      process_(cloud_command(data_, database, extra_args)) {}

}  // namespace tarvex::test
