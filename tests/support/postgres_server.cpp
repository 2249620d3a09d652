/*
 * Drives PostgreSQL's own command-line tools through the shell: initdb creates the data folder,
 * pg_ctl starts and stops the server, and createdb adds databases. The first two go through
 * run_as_owner, which changes to the unprivileged login when there is one. createdb connects over
 * TCP and needs no such change. The server's data, log and socket all lie in one temporary folder,
 * which outlasts the stop in the destructor.
 */
#include "support/postgres_server.h"

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <stdexcept>

#include "support/free_port.h"
#include "support/test_account.h"

namespace tarvex::test {
namespace {

// Runs a shell command and returns its output; throws with it on failure.
std::string run(const std::string& command) {
    // The added 2>&1 brings the tool's error messages into the same pipe, so the exception can
    // carry them.
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        throw std::runtime_error("cannot run " + command);
    std::array<char, 4096> buffer;
    while (std::fgets(buffer.data(), buffer.size(), pipe))
        output += buffer.data();
    // pclose waits for the command and returns its wait status, so a non-zero exit and a death by
    // signal both count as failure.
    if (::pclose(pipe) != 0)
        throw std::runtime_error(command + " failed: " + output);
    return output;
}

}  // namespace

std::filesystem::path PostgresServer::bin_dir() {
    const std::filesystem::path dir = "/usr/lib/postgresql/15/bin";
    return std::filesystem::exists(dir / "initdb") && std::filesystem::exists(dir / "pg_ctl")
               ? dir
               : std::filesystem::path();
}

PostgresServer::PostgresServer() {
    if (bin_dir().empty())
        throw std::runtime_error("PostgreSQL 15 is not installed (scripts/install-test-deps)");
    if (::geteuid() == 0)
        owner_ = TestAccount::get().user();  // initdb refuses to run as root
    dir_ = std::make_unique<TempDir>("/tmp", "tarvex-pg-");
    // The folder was made by root, and the login could not create the data folder in it without
    // owning it.
    if (!owner_.empty())
        run("chown " + owner_ + " '" + dir_->path().string() + "'");
    port_ = free_loopback_port();
    const std::string data = (dir_->path() / "data").string();
    // "trust" accepts local connections without a password, which is why the URLs from
    // create_database hold none.
    run_as_owner("'" + (bin_dir() / "initdb").string() + "' -D '" + data +
                 "' -U tarvex -A trust --no-sync -E UTF8 --locale=C.UTF-8");
    // -w makes pg_ctl wait, here up to 60 s, until the server takes connections, so databases can
    // be created right after. -k puts the Unix socket into the temporary folder instead of a
    // system one, and fsync=off gives up crash safety for data that is thrown away.
    run_as_owner("'" + (bin_dir() / "pg_ctl").string() + "' -D '" + data + "' -l '" +
                 (dir_->path() / "server.log").string() + "' -w -t 60 -o \"-p " + std::to_string(port_) +
                 " -k '" + dir_->path().string() + "' -c listen_addresses=127.0.0.1 -c fsync=off\" start");
    started_ = true;
}

PostgresServer::~PostgresServer() {
    if (started_) {
        // Failure is swallowed because an exception must not leave a destructor. -w waits for the
        // server to end before dir_ is destroyed.
        try {
            run_as_owner("'" + (bin_dir() / "pg_ctl").string() + "' -D '" + (dir_->path() / "data").string() +
                         "' -m immediate -w stop");
        } catch (const std::exception&) {
        }
    }
}

std::string PostgresServer::run_as_owner(const std::string& command) const {
    // For another login the command becomes a double-quoted argument of sh -c, so the four
    // characters that stay special within double quotes get a backslash: -o "-p 5433" is passed as
    // -o \"-p 5433\". The cd avoids a current folder that the login may not enter.
    return run(owner_.empty() ? command : "runuser -u " + owner_ + " -- sh -c \"cd /tmp && " + [&] {
        std::string escaped;
        for (const char c : command)
            escaped +=
                (c == '"' || c == '\\' || c == '$' || c == '`') ? std::string("\\") + c : std::string(1, c);
        return escaped;
    }() + "\"");
}

std::string PostgresServer::create_database() {
    // Names run t1, t2 and so on. The count goes up before createdb runs, so a name that failed is
    // not tried again.
    const std::string name = "t" + std::to_string(++databases_);
    run("'" + (bin_dir() / "createdb").string() + "' -h 127.0.0.1 -p " + std::to_string(port_) +
        " -U tarvex " + name);
    return "postgresql://tarvex@127.0.0.1:" + std::to_string(port_) + "/" + name;
}

}  // namespace tarvex::test
