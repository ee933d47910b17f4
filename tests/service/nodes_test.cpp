// Nodes on one private PostgreSQL server: presence as another node sees it,
// notices between them, and a node that loses its connections.
#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "nodes.hpp"
#include "support/postgres_server.hpp"

namespace fenn::service {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

const std::string kDevice = "0f8e7a51-0c6b-4c1e-9d7a-2b1f3c4d5e6f";
const std::string kSession = "1a2b3c4d-0000-4000-8000-000000000001";
const std::string kPairing = "1a2b3c4d-0000-4000-8000-000000000002";

// What a node was asked, one line per notice.
class Heard {
public:
    NoticeHandlers handlers() {
        NoticeHandlers h;
        h.session = [this](const std::string& d, const std::string& s, const std::string& p) {
            add("session " + d + " " + s + " " + p);
        };
        h.peersChanged = [this](const std::string& d) { add("peersChanged " + d); };
        h.dropDevice = [this](const std::string& d) { add("dropDevice " + d); };
        h.dropPairing = [this](const std::string& p) { add("dropPairing " + p); };
        h.recheck = [this] { add("recheck"); };
        return h;
    }
    // Waits for `count` lines in all.
    std::vector<std::string> wait(size_t count, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return lines_.size() >= count; });
        return lines_;
    }

private:
    void add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

class NodesTest : public ::testing::Test {
protected:
    void SetUp() override {
        FENN_SHARED_POSTGRES_OR_SKIP(server);
        auto db = server.createDatabase();
        ASSERT_TRUE(db) << db.error().text();
        url_ = *db;
        thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        nodes_.clear();
        work_.reset();
        thread_.join();
    }

    Nodes& start(const std::string& name, Heard& heard, NodeOptions options = {}) {
        options.node = name;
        auto made = postgresNodes(asio::make_strand(io_), url_, options, heard.handlers());
        EXPECT_TRUE(made) << made.error().text();
        if (!made) std::abort();
        nodes_.push_back(std::move(*made));
        return *nodes_.back();
    }

    // One statement on the test's database, as an operator (or a failure)
    // would run it.
    void sql(const std::string& statement) {
        PGconn* conn = PQconnectdb(url_.c_str());
        ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
        PGresult* result = PQexec(conn, statement.c_str());
        const auto status = PQresultStatus(result);
        EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) << PQresultErrorMessage(result);
        PQclear(result);
        PQfinish(conn);
    }

    std::string url_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::thread thread_;
    std::vector<std::unique_ptr<Nodes>> nodes_;
};

TEST_F(NodesTest, PresenceIsSeenByOtherNodesUntilItEndsOrItsNodeFallsSilent) {
    Heard heardA, heardB;
    // A beats once, at its start: it goes silent as a killed node would.
    NodeOptions silent;
    silent.heartbeat = 1h;
    Nodes& a = start("a", heardA, silent);
    NodeOptions quick;
    quick.stale = 1500ms;
    Nodes& b = start("b", heardB, quick);

    EXPECT_EQ(b.holder(kDevice), std::nullopt);
    ASSERT_TRUE(a.controlReady(kDevice));
    EXPECT_EQ(b.holder(kDevice), "a");
    // A node holding the socket itself knows it from its own memory.
    EXPECT_EQ(a.holder(kDevice), std::nullopt);
    a.controlEnded(kDevice);
    EXPECT_EQ(b.holder(kDevice), std::nullopt);

    // The computer moved on to B before A noticed its socket ended: A's
    // late withdrawal leaves B's row.
    ASSERT_TRUE(a.controlReady(kDevice));
    ASSERT_TRUE(b.controlReady(kDevice));
    a.controlEnded(kDevice);
    Heard heardC;
    Nodes& c = start("c", heardC, quick);
    EXPECT_EQ(c.holder(kDevice), "b");
    b.controlEnded(kDevice);

    ASSERT_TRUE(a.controlReady(kDevice));
    a.sessionAttached(kSession, kDevice, kPairing);
    EXPECT_EQ(b.sessionsElsewhere(kDevice), (std::map<std::string, int64_t>{{kPairing, 1}}));
    EXPECT_TRUE(a.sessionsElsewhere(kDevice).empty());
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(b.holder(kDevice), std::nullopt) << "a silent node's computer still counts as online";
    EXPECT_TRUE(b.sessionsElsewhere(kDevice).empty());
}

TEST_F(NodesTest, ANodeStartingAgainClearsWhatItsLastRunLeft) {
    Heard heardA, heardB;
    Nodes& b = start("b", heardB);
    // What a killed run of node "a" left, its heartbeat still fresh.
    sql("INSERT INTO service_nodes VALUES ('a', now(), now())");
    sql("INSERT INTO device_presence VALUES ('" + kDevice + "', 'a', now())");
    ASSERT_EQ(b.holder(kDevice), "a");
    start("a", heardA);
    EXPECT_EQ(b.holder(kDevice), std::nullopt);
}

TEST_F(NodesTest, NoticesReachTheNodesTheyAreForAndNothingElseIsTakenForOne) {
    Heard heardA, heardB, heardC;
    Nodes& a = start("a", heardA);
    start("b", heardB);
    start("c", heardC);

    // Not ours: oversized, not JSON, an unknown kind, bad IDs, a notice
    // for a node that is not there. None may reach a handler.
    const std::string big(2000, 'x');
    for (const std::string& bogus : {std::string("{\"kind\":\"dropDevice\",\"from\":\"x\",\"device\":\"" + kDevice +
                                                 "\",\"pad\":\"" + big + "\"}"),
                                     std::string("not json"), std::string("{\"kind\":\"reboot\",\"from\":\"x\"}"),
                                     std::string("{\"kind\":\"dropDevice\",\"from\":\"x\",\"device\":\"../x\"}"),
                                     std::string("{\"kind\":\"session\",\"from\":\"x\",\"device\":\"" + kDevice +
                                                 "\",\"session\":\"s\",\"pairing\":\"p\"}")}) {
        sql("SELECT pg_notify('fenn_nodes', '" + bogus + "')");
    }
    a.peersChanged("d", kDevice);

    a.requestSession("b", kDevice, kSession, kPairing);
    a.peersChanged("c", kDevice);
    a.dropPairing(kPairing);
    a.dropDevice(kDevice);

    const auto b = heardB.wait(3);
    const auto c = heardC.wait(3);
    EXPECT_EQ(b, (std::vector<std::string>{"session " + kDevice + " " + kSession + " " + kPairing,
                                           "dropPairing " + kPairing, "dropDevice " + kDevice}));
    EXPECT_EQ(c, (std::vector<std::string>{"peersChanged " + kDevice, "dropPairing " + kPairing,
                                           "dropDevice " + kDevice}));
    // A node does not hear its own broadcasts.
    EXPECT_TRUE(heardA.wait(1, 200ms).empty());
}

TEST_F(NodesTest, ANodeThatLosesItsConnectionsListensAgainAndRechecks) {
    Heard heardA, heardB;
    Nodes& a = start("a", heardA);
    Nodes& b = start("b", heardB);
    EXPECT_TRUE(b.healthy());

    // As a server restart or a network cut would: every connection of B's.
    sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'fenn-service b'");
    // B cannot know what it missed: it rechecks once it listens again.
    ASSERT_EQ(heardB.wait(1), std::vector<std::string>{"recheck"});
    EXPECT_TRUE(b.healthy());
    ASSERT_TRUE(b.controlReady(kDevice));
    EXPECT_EQ(a.holder(kDevice), "b");
    a.dropDevice(kDevice);
    EXPECT_EQ(heardB.wait(2), (std::vector<std::string>{"recheck", "dropDevice " + kDevice}));
}

TEST_F(NodesTest, AStoppedNodesComputersAreOfflineAtOnce) {
    Heard heardA, heardB;
    Nodes& a = start("a", heardA);
    Nodes& b = start("b", heardB);
    ASSERT_TRUE(a.controlReady(kDevice));
    a.stop();
    EXPECT_FALSE(a.healthy());
    EXPECT_EQ(b.holder(kDevice), std::nullopt);
}

TEST(NodeNames, GeneratedNamesAreValidAndDiffer) {
    auto one = newNodeName();
    auto two = newNodeName();
    ASSERT_TRUE(one && two);
    EXPECT_TRUE(isNodeName(*one)) << *one;
    EXPECT_NE(*one, *two);
    for (const char* bad : {"", "Node", "a b", "a/b", "n\n"}) EXPECT_FALSE(isNodeName(bad)) << bad;
    EXPECT_FALSE(isNodeName(std::string(64, 'a')));
    EXPECT_TRUE(isNodeName("node-1.eu_west"));
}

}  // namespace
}  // namespace fenn::service
