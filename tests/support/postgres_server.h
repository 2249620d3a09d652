#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/temp_dir.h"

namespace tarvex::test {

// A throwaway PostgreSQL server from Debian's postgresql package: initdb and
// pg_ctl in a temporary folder, run as the unprivileged test login when the
// tests run as root, listening on a free loopback port only. Stopped
// (immediate mode) and removed on destruction. Create and destroy on one
// thread.
class PostgresServer {
  public:
    // The folder of initdb and pg_ctl, or empty when the package is missing.
    static std::filesystem::path bin_dir();

    // Throws std::runtime_error with the tool's output when it cannot start.
    PostgresServer();
    ~PostgresServer();

    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // Creates a new empty database and returns its postgresql:// URL.
    std::string create_database();
    int port() const { return port_; }

  private:
    std::string run_as_owner(const std::string& command) const;

    std::unique_ptr<TempDir> dir_;
    std::string owner_;  // the login that runs the server; empty: ourselves
    int port_ = 0;
    int databases_ = 0;
    bool started_ = false;
};

}  // namespace tarvex::test
