/*
 * Writes a configuration into the temporary folder and runs the registry from there as a
 * PeerProcess, whose constructor returns once the port accepts. Tags are hidden behind the running
 * registry's back, by renaming folders in its storage. The process member is declared after the
 * folder, so it is destroyed first and the registry has ended before its files go.
 */
#include "support/local_registry.h"

#include <fstream>
#include <stdexcept>

namespace tarvex::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRegistry = "/usr/bin/docker-registry";

}  // namespace

LocalRegistry::LocalRegistry() : dir_("/tmp", "tarvex-registry-") {
    if (!fs::exists(kRegistry))
        throw std::runtime_error("docker-registry is not installed (scripts/install-test-deps)");
    const fs::path config = dir_.path() / "config.yml";
    std::ofstream(config) << "version: 0.1\n"
                          << "log:\n  level: error\n  accesslog:\n    disabled: true\n"
                          << "storage:\n  filesystem:\n    rootdirectory: " << (dir_.path() / "data").string()
                          << "\n"
                          << "http:\n  addr: 127.0.0.1:0\n";
    // The port is only known here; the environment overrides the file. Its
    // log (a missing blob or tag is an "error" there) stays out of the
    // tests' output.
    const fs::path log = dir_.path() / "registry.log";
    // PeerProcess fills in {port}. The exec replaces the shell, and then env, by the registry, so
    // the process that PeerProcess signals and waits for is the registry itself.
    process_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 std::string("exec env REGISTRY_HTTP_ADDR=127.0.0.1:{port} ") + kRegistry +
                                     " serve '" + config.string() + "' >'" + log.string() + "' 2>&1"});
}

void LocalRegistry::set_tag_hidden(const std::string& repository, const std::string& tag, bool hidden) const {
    const fs::path tags =
        dir_.path() / "data/docker/registry/v2/repositories" / repository / "_manifests/tags";
    // Tag "1.2" is kept as ".hidden-1.2" in the same folder, so the rename moves no data. Hiding a
    // hidden tag or showing a visible one throws, since the source of the rename is gone.
    const fs::path shown = tags / tag, kept = tags / (".hidden-" + tag);
    const fs::path& from = hidden ? shown : kept;
    const fs::path& to = hidden ? kept : shown;
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec)
        throw std::runtime_error("cannot rename " + from.string() + ": " + ec.message());
}

}  // namespace tarvex::test
