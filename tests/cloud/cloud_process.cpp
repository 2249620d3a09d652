/*
 * Runs the cloud service as a child process for tests: its data folder is filled with the JSON
 * files first, then a command line that points to the folder is built and started.
 */
#include "cloud_process.h"

#include <fstream>

namespace tarvex::test {
namespace {

std::vector<std::string> cloud_command(const std::filesystem::path& data, const std::string& database,
                                       const std::vector<std::string>& extra_args) {
    // "{port}" is not filled in here; the port in use is read back through process_.port().
    std::vector<std::string> args = {std::string(TARVEX_BIN_DIR) + "/tarvex-cloud",
                                     "--listen",
                                     "127.0.0.1:{port}",
                                     "--data",
                                     data.string(),
                                     "--debug"};
    // Without a database the flag is left out, not passed with an empty value.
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
    // Written even when there are no keys, and closed before the child starts.
    std::ofstream(data / "tbhs.json") << host_keys;
    if (!providers.empty())
        std::ofstream(data / "oauth.json") << providers;
    return data;
}

}  // namespace

// Follows the order of the members, as each needs the one before. Destruction runs in reverse, so
// the child ends before its folder goes.
CloudProcess::CloudProcess(const std::string& database, const std::vector<std::string>& extra_args,
                           const std::string& host_keys, const std::string& providers)
    : dir_(std::make_unique<TempDir>("/tmp", "tarvex-cloud-")),
      data_(prepared_data(*dir_, host_keys, providers)),
      process_(cloud_command(data_, database, extra_args)) {}

}  // namespace tarvex::test
