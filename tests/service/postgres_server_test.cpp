// The private PostgreSQL server that the store tests run against.
#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "support/postgres_server.hpp"

namespace fenn::test {
namespace {

// Starts a private PostgreSQL server, logs in to it through libpq, and checks that destroying it
// removes its directory and ends its logins. connects makes one real login per call and reports
// only whether it worked. It appends its own query string, so the URL must not have one yet.
bool connects(const std::string& url) {
    PGconn* conn = PQconnectdb((url + "?connect_timeout=5").c_str());
    const bool ok = conn != nullptr && PQstatus(conn) == CONNECTION_OK;
    // Needed after a failed login too, since libpq still allocates the connection object.
    PQfinish(conn);
    return ok;
}

TEST(PostgresServer, GivesFreshDatabasesOnLoopbackAndLeavesNothingBehind) {
    if (PostgresServer::binDirectory().empty()) GTEST_SKIP() << "PostgreSQL is not installed";
    auto started = PostgresServer::start();
    ASSERT_TRUE(started) << started.error().text();
    auto& server = **started;
    const std::string dir = server.directory();
    const uint16_t port = server.port();
    EXPECT_EQ(server.url("x"), "postgresql://" + server.user() + "@127.0.0.1:" + std::to_string(port) + "/x");

    auto a = server.createDatabase();
    auto b = server.createDatabase();
    ASSERT_TRUE(a && b) << (a ? b.error().text() : a.error().text());
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(connects(*a));
    EXPECT_TRUE(connects(*b));
    // Only the test role is let in without a password.
    EXPECT_FALSE(connects("postgresql://postgres@127.0.0.1:" + std::to_string(port) + "/postgres"));

    // This destroys the server and leaves the reference dangling, which is why the directory was
    // copied out earlier.
    started->reset();
    struct stat st;
    EXPECT_NE(::stat(dir.c_str(), &st), 0) << dir << " is still there";
    EXPECT_FALSE(connects(*a));
}

}  // namespace
}  // namespace fenn::test
