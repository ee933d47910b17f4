// A private PostgreSQL server for tests: a fresh cluster in a temporary
// directory, listening on 127.0.0.1 and a free port, its socket inside that
// directory, fsync off. Only the test role may connect (trust on loopback;
// a test can add roles of its own, with passwords). When the tests run as
// root the server runs as the `postgres` account, which PostgreSQL insists
// on. The server and its directory go with the object.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"

namespace fenn::test {

class PostgresServer {
public:
    // The directory of PostgreSQL's programs (`pg_config --bindir`, else
    // the newest /usr/lib/postgresql/*/bin), or empty when initdb or
    // postgres is missing there.
    static std::string binDirectory();

    // Makes the cluster and starts the server; returns once it accepts
    // connections. The error text carries the server's log.
    static Result<std::unique_ptr<PostgresServer>> start();

    // One server for the whole test program, started on first use and
    // stopped at exit. Start it from the test's main thread: the server is
    // told to end when the thread that started it does, so that a test
    // program that crashes leaves no server behind.
    static Result<PostgresServer*> shared();

    // Stops the server (fast shutdown, then SIGKILL) and removes the
    // directory.
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    uint16_t port() const { return port_; }
    // The role the tests connect as (a superuser of this cluster).
    const std::string& user() const { return user_; }
    const std::string& directory() const { return dir_; }
    std::string logPath() const { return dir_ + "/postgres.log"; }

    // postgresql://USER@127.0.0.1:PORT/DATABASE
    std::string url(const std::string& database) const;

    // A new, empty database of its own (named fenn_test_N); its URL.
    Result<std::string> createDatabase();

    // Runs one statement as the test role in `database`, for what tests
    // set up around a store (roles, passwords, damaged rows).
    Status execute(const std::string& sql, const std::string& database = "postgres");

    // Everything `database` holds, as pg_dump's plain text (bytea in hex).
    Result<std::string> dump(const std::string& database);

private:
    PostgresServer() = default;
    Status launch();
    void stop();

    std::string bin_;
    std::string dir_;
    std::string user_ = "fenn";
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    int databases_ = 0;
};

}  // namespace fenn::test

// In a test or SetUp: binds `var` (a PostgresServer&) to the shared server,
// skipping the test when PostgreSQL is not installed and failing it when
// the server does not start.
#define FENN_SHARED_POSTGRES_OR_SKIP(var)                                                              \
    if (::fenn::test::PostgresServer::binDirectory().empty())                                          \
        GTEST_SKIP() << "PostgreSQL is not installed (no initdb and postgres in `pg_config --bindir` " \
                        "or /usr/lib/postgresql/*/bin); scripts/setup installs it";                    \
    auto var##Started = ::fenn::test::PostgresServer::shared();                                        \
    ASSERT_TRUE(var##Started) << var##Started.error().text();                                          \
    ::fenn::test::PostgresServer& var = **var##Started
