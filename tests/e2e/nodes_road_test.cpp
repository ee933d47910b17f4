// The service as three nodes on one PostgreSQL server behind nginx (the
// shipped configuration), with two computers (each a real sshd and the
// companion's `run`) and a phone: sessions and a copy job through the relay
// while the computers' control sockets sit on different nodes, a pairing
// raced on two nodes, a revoke on one node cutting a session another
// relays, and a node killed and started again.
#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "core/json.hpp"
#include "e2e/process.hpp"
#include "host/registration.hpp"
#include "support/postgres_server.hpp"
#include "support/process.hpp"
#include "support/sshd_runner.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace fenn::test {
namespace {

// Runs the tests against a real cluster: the fixture gets a database, starts the nodes on it, puts
// nginx in front, registers two computers through nginx and pairs one phone with both. The order
// matters, because nginx is configured with the node ports and the computers register at nginx's
// URL with the setup key. Requests to url_ may land on any node, while those built with nodeURL
// address one node directly, which is how a test places a race or a revoke. Where a control socket
// or a session sits is read straight from the database, and progress is read from the programs'
// output.
constexpr const char* kNginx = "/usr/sbin/nginx";
// The race test needs two nodes besides the one holding pc-a's socket, and one request names index
// 2 outright, so fewer than three would break it.
constexpr int kNodes = 3;

// One simulated PC with its own directories, sshd and companion process. The unique_ptr members
// make it move-only, and assigning Computer{} destroys what it held, which SetUp uses to discard a
// badly placed computer.
struct Computer {
    std::string name;
    fs::path base;
    std::unique_ptr<SshdRunner> sshd;
    std::unique_ptr<BackgroundProcess> run;
    std::string deviceID;
    std::string hostToken;

    fs::path home() const { return base / "home"; }
    // Separate HOME and XDG directories keep the registrations of two companions on one machine
    // apart. addComputer applies the same map to the test process when it reads a registration
    // back.
    std::map<std::string, std::string> env() const {
        return {{"HOME", home().string()},
                {"XDG_DATA_HOME", (base / "data").string()},
                {"XDG_CONFIG_HOME", (base / "config").string()}};
    }
    // Counts the connection lines in the companion's output so far, so the number grows with each
    // reconnect and does not fall when a connection drops: 1 after set-up, 2 after one reconnect.
    // Without a process it is 0.
    size_t connections() const {
        const std::string out = run ? run->output() : "";
        size_t count = 0;
        for (size_t at = out.find(" Connected\n"); at != std::string::npos; at = out.find(" Connected\n", at + 1))
            ++count;
        return count;
    }
};

// A status of 0 means there was no HTTP answer: curl then prints 000 as the code, or printed
// nothing that could be parsed.
struct HttpAnswer {
    int status = 0;
    std::string body;
};

// The one field the race test needs from the reply to an invitation request. Its value is then
// sent as the bearer token to /v1/pairings.
struct Invitation {
    std::string Invitation;
    static constexpr auto jsonFields() { return std::tuple{json::field<&Invitation::Invitation>("invitation")}; }
};

// GoogleTest builds a new fixture for each test, so killing a node or revoking the phone in one
// test does not change the set-up of the next.
class NodesRoad : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(kNginx, X_OK) != 0) GTEST_SKIP() << "nginx is not installed; scripts/setup installs it";
        FENN_SHARED_POSTGRES_OR_SKIP(postgres);
        auto db = postgres.createDatabase();
        ASSERT_TRUE(db) << db.error().text();
        store_ = *db;
        char tmpl[] = "/tmp/fenn-nodes-road-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = tmpl;

        for (int i = 0; i < kNodes; ++i) {
            auto port = freeLoopbackPort();
            ASSERT_TRUE(port) << port.error().text();
            ports_[i] = *port;
            startNode(i);
        }
        startNginx();
        auto key = runProcess({FENN_SERVICE, "setup-key", "--store", store_}, "", {});
        ASSERT_EQ(key.exitCode, 0) << key.err;
        setupKey_ = key.out;

        addComputer(a_, "pc-a");
        // Device IDs are random and the hash places them: register the
        // second computer again until it sits on another node than the first.
        for (int attempt = 0; attempt < 12 && !HasFatalFailure(); ++attempt) {
            addComputer(b_, "pc-b");
            if (nodeOf(b_.deviceID) != nodeOf(a_.deviceID)) break;
            EXPECT_EQ(b_.run->stop(), 0) << b_.run->output();
            b_ = Computer{};
        }
        ASSERT_TRUE(b_.run) << "every computer landed on one node";
        ASSERT_NE(nodeOf(a_.deviceID), nodeOf(b_.deviceID));

        for (Computer* c : {&a_, &b_}) {
            // runProcess returns only when the command has ended, and the phone can use the link
            // only after that, so the command must not wait for the phone. The link runs from its
            // scheme to the end of that line.
            auto pair = runProcess({FENN_COMPANION, "pair", "--no-wait"}, "", c->env());
            ASSERT_EQ(pair.exitCode, 0) << pair.err;
            const auto at = pair.out.find("fenn://pair#");
            ASSERT_NE(at, std::string::npos) << pair.out;
            auto paired = phone({"pair", pair.out.substr(at, pair.out.find('\n', at) - at)});
            ASSERT_EQ(paired.exitCode, 0) << paired.err;
        }
        // ssh() accepts only host keys found in this file and never prompts, so the file must
        // exist before the first session. The host name given here has to match the one after the
        // @ in ssh().
        auto known = phone({"known-hosts", "pc-a", "--host", "pc-a", "--out", (base_ / "known_hosts").string()});
        ASSERT_EQ(known.exitCode, 0) << known.err;
        fs::copy_file(a_.sshd->clientKeyPath(), base_ / "client_ed25519");
    }

    // GoogleTest calls this even when SetUp skipped or stopped halfway, hence the null checks and
    // the test for an empty base_. The directory goes last because the processes write their
    // output there.
    void TearDown() override {
        for (Computer* c : {&a_, &b_}) {
            if (c->run) c->run->stop();
            c->run.reset();
            c->sshd.reset();
        }
        if (nginx_) nginx_->stop();
        for (auto& node : nodes_) {
            if (node) node->stop();
        }
        if (!base_.empty()) fs::remove_all(base_);
    }

    // What the nodes, nginx and the computers said, for a failure's report.
    std::string logs() const {
        std::string all;
        for (int i = 0; i < kNodes; ++i)
            all += "--- " + nodeName(i) + "\n" + readFile((base_ / (nodeName(i) + ".out")).string());
        all += "--- nginx\n" + readFile((base_ / "nginx" / "error.log").string());
        for (const Computer* c : {&a_, &b_})
            all += "--- " + c->name + "\n" + (c->run ? c->run->output() : "");
        return all;
    }

    std::string nodeName(int i) const { return "n" + std::to_string(i + 1); }
    std::string nodeURL(int i) const { return "http://127.0.0.1:" + std::to_string(ports_[i]); }
    // The inverse of nodeName: "n1" gives 0 and "n3" gives 2. Anything else gives -1, including
    // the empty string of a missing database row, so callers check the index or the name before
    // relying on it.
    int nodeIndex(const std::string& name) const {
        for (int i = 0; i < kNodes; ++i) {
            if (nodeName(i) == name) return i;
        }
        return -1;
    }

    // Also brings a killed node back. It reuses the port chosen in SetUp and the same name, so the
    // nginx configuration written earlier still points at it. Waiting for the node's own line
    // keeps callers from using it too early.
    void startNode(int i) {
        nodes_[i] = BackgroundProcess::start(
            {FENN_SERVICE, "serve", "--store", store_, "--listen", "127.0.0.1:" + std::to_string(ports_[i]),
             "--node", nodeName(i)},
            {}, (base_ / (nodeName(i) + ".out")).string());
        ASSERT_TRUE(nodes_[i]);
        ASSERT_TRUE(nodes_[i]->waitFor("Node: " + nodeName(i) + "\n")) << nodes_[i]->output();
    }

    // The shipped snippets, in a loopback configuration made from the
    // shipped template.
    void startNginx() {
        const fs::path prefix = base_ / "nginx";
        fs::create_directories(prefix / "snippets");
        const fs::path source = fs::path(FENN_SOURCE_DIR) / "packaging" / "nginx";
        for (const auto& entry : fs::directory_iterator(source / "snippets"))
            fs::copy_file(entry.path(), prefix / "snippets" / entry.path().filename());
        std::string config = readFile((source / "loopback.conf.in").string());
        std::string servers;
        // A short fail_timeout: a node started again is tried soon.
        for (int i = 0; i < kNodes; ++i)
            servers += "server 127.0.0.1:" + std::to_string(ports_[i]) + " max_fails=1 fail_timeout=2s; ";
        auto port = freeLoopbackPort();
        ASSERT_TRUE(port) << port.error().text();
        for (auto [from, to] : {std::pair<std::string, std::string>{"@PREFIX@", prefix.string()},
                                {"@LISTEN@", std::to_string(*port)}, {"@NODES@", servers}}) {
            // The search resumes behind the inserted text, so each occurrence is replaced once and
            // a value that contained its own placeholder could not loop forever.
            for (size_t at = config.find(from); at != std::string::npos; at = config.find(from, at + to.size()))
                config.replace(at, from.size(), to);
        }
        // The temporary stream is closed at the end of this statement, so the whole file is
        // written before nginx is started on it.
        std::ofstream(prefix / "nginx.conf") << config;
        nginx_ = BackgroundProcess::start({kNginx, "-p", prefix.string(), "-c", (prefix / "nginx.conf").string(),
                                           "-e", (prefix / "error.log").string()},
                                          {}, (base_ / "nginx.out").string());
        ASSERT_TRUE(nginx_);
        url_ = "http://127.0.0.1:" + std::to_string(*port);
        // A 200 here shows that nginx is up and that its configuration reaches a node. The
        // computers register through this URL next.
        ASSERT_TRUE(eventually([&] { return http("GET", url_ + "/v1/health").status == 200; }))
            << readFile((prefix / "error.log").string());
    }

    // Fills c step by step: setup stores the registration in c's directories, run then connects
    // with it, and last the device ID and host token are read back for the tests' direct requests.
    // A failed assertion leaves c partly filled.
    void addComputer(Computer& c, const std::string& name) {
        c.name = name;
        // The counter gives each attempt fresh directories, so a repeated registration finds
        // nothing of the one before: pc-a-1, then pc-b-2, and pc-b-3 if pc-b has to be registered
        // again.
        c.base = base_ / (name + "-" + std::to_string(++computers_));
        for (auto d : {"home", "data", "config"}) fs::create_directories(c.base / d);
        // Sessions get this HOME in place of the account's real one, so files the tests place
        // under home() are what remote commands and relative paths such as pc-a:album see.
        auto sshd = SshdRunner::start("SetEnv HOME=" + c.home().string() + "\n");
        ASSERT_TRUE(sshd) << sshd.error().text();
        c.sshd = std::move(*sshd);
        auto setup = runProcess({FENN_COMPANION, "setup", "--service", url_, "--port", std::to_string(c.sshd->port()),
                                 "--name", name, "--user", c.sshd->user()},
                                setupKey_, c.env());
        ASSERT_EQ(setup.exitCode, 0) << setup.err;
        c.run = BackgroundProcess::start({FENN_COMPANION, "run"}, c.env(), (c.base / "run.out").string());
        ASSERT_TRUE(c.run);
        ASSERT_TRUE(c.run->waitFor(" Connected\n")) << c.run->output();
        // The registration, read back as the companion reads it.
        std::map<std::string, std::string> saved;
        // host::load() runs inside the test process and takes no path, so the process's own
        // environment is switched to the computer's for that one call.
        for (const auto& [key, value] : c.env()) {
            const char* was = ::getenv(key.c_str());
            saved[key] = was ? was : "";
            ::setenv(key.c_str(), value.c_str(), 1);
        }
        auto settings = host::load();
        for (const auto& [key, value] : saved) ::setenv(key.c_str(), value.c_str(), 1);
        // Two things can go wrong: loading may fail with an error, or succeed and find no
        // registration. Both are checked before the double dereference below.
        ASSERT_TRUE(settings && *settings) << (settings ? "none saved" : settings.error().text());
        c.deviceID = (*settings)->DeviceID;
        c.hostToken = (*settings)->HostToken;
    }

    ProcessResult phone(std::vector<std::string> args, int timeoutSeconds = 60) {
        args.insert(args.begin(), {FENN_PHONE, "--profile", (base_ / "phone").string()});
        return runProcess(args, "", {{"HOME", (base_ / "phone-home").string()}}, timeoutSeconds);
    }

    // Builds an ssh command line that always leads to pc-a, with fenn-phone as the transport in
    // place of a TCP connection. The user's and the system's ssh settings are kept out, and
    // BatchMode makes ssh fail where it would otherwise ask. ProxyCommand is a single shell
    // string, so the paths in it must not contain spaces. Run it with phoneEnv().
    std::vector<std::string> ssh(const std::vector<std::string>& command) const {
        const std::string proxy =
            std::string(FENN_PHONE) + " --profile " + (base_ / "phone").string() + " ssh-proxy pc-a";
        std::vector<std::string> args{"/usr/bin/ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o",
                                      "ProxyCommand=" + proxy, "-o",
                                      "UserKnownHostsFile=" + (base_ / "known_hosts").string(), "-o",
                                      "GlobalKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=yes", "-i",
                                      (base_ / "client_ed25519").string(), a_.sshd->user() + "@pc-a"};
        args.insert(args.end(), command.begin(), command.end());
        return args;
    }

    std::map<std::string, std::string> phoneEnv() const { return {{"HOME", (base_ / "phone-home").string()}}; }

    // curl gives up after 20 seconds, before runProcess's limit of 30, so a stuck request normally
    // ends as status 0. Empty token or body means the header or the data is left out.
    HttpAnswer http(const std::string& method, const std::string& url, const std::string& token = "",
                    const std::string& body = "") {
        std::vector<std::string> args{"/usr/bin/curl", "-s",  "--noproxy", "*", "--max-time", "20", "-X",
                                      method,          "-w", "\n%{http_code}"};
        if (!token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token});
        if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
        args.push_back(url);
        auto r = runProcess(args, "", {}, 30);
        // curl appends a newline and the code to the body, so the last newline is the divider even
        // if the body has its own: a body ok with code 200 arrives as "ok", newline, "200".
        const auto newline = r.out.rfind('\n');
        if (newline == std::string::npos) return {};
        return {std::atoi(r.out.c_str() + newline + 1), r.out.substr(0, newline)};
    }

    // One value from the store, as the nodes keep it ("" for none).
    std::string query(const std::string& sql, const std::string& param) {
        PGconn* conn = PQconnectdb(store_.c_str());
        EXPECT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
        const char* values[] = {param.c_str()};
        PGresult* rows = PQexecParams(conn, sql.c_str(), 1, nullptr, values, nullptr, nullptr, 0);
        EXPECT_EQ(PQresultStatus(rows), PGRES_TUPLES_OK) << PQresultErrorMessage(rows);
        // The text belongs to the result and is gone after PQclear, so it is copied first. No row
        // and SQL NULL both come out as an empty string.
        std::string value = PQntuples(rows) > 0 ? PQgetvalue(rows, 0, 0) : "";
        PQclear(rows);
        PQfinish(conn);
        return value;
    }
    // The node holding a computer's control socket.
    std::string nodeOf(const std::string& deviceID) {
        return query("SELECT node FROM device_presence WHERE device_id = $1", deviceID);
    }
    // The node relaying a computer's session.
    std::string relayOf(const std::string& deviceID) {
        // An aggregate over no rows still returns one row holding NULL, which coalesce turns into
        // an empty string. Several sessions come back joined, such as "n1,n2", which nodeIndex
        // does not recognise.
        return query("SELECT coalesce(string_agg(node, ','), '') FROM relayed_sessions WHERE device_id = $1",
                     deviceID);
    }

    // A plain text search that expects compact JSON with pairingID after deviceID in the same
    // entry. The 13 is the length of the searched key with its quotes and colon, and the ID is 36
    // characters long. A missing key gives an empty string.
    static std::string pairingIn(const std::string& profile, const std::string& deviceID) {
        const auto at = profile.find("\"deviceID\":\"" + deviceID + "\"");
        if (at == std::string::npos) return "";
        const auto key = profile.find("\"pairingID\":\"", at);
        if (key == std::string::npos) return "";
        return profile.substr(key + 13, 36);
    }
    std::string phoneToken() {
        const std::string profile = readFile((base_ / "phone" / "profile.json").string());
        const auto key = profile.find("\"phoneToken\":\"");
        return key == std::string::npos ? "" : profile.substr(key + 14, 43);
    }

    fs::path base_;
    std::string store_;
    std::string url_;
    std::string setupKey_;
    std::array<uint16_t, kNodes> ports_{};
    std::array<std::unique_ptr<BackgroundProcess>, kNodes> nodes_;
    std::unique_ptr<BackgroundProcess> nginx_;
    int computers_ = 0;
    Computer a_, b_;
};

std::string sha256Of(const fs::path& path) {
    // sha256sum prints 64 hex digits and then the path. The path must be cut off, or equal files
    // in different places would compare as different.
    return runProcess({"/usr/bin/sha256sum", path.string()}, "", {}).out.substr(0, 64);
}

TEST_F(NodesRoad, ASessionAndACopyJobRelayWhileTheComputersSitOnDifferentNodes) {
    // Every node knows both computers are online, whichever holds them.
    const std::string token = phoneToken();
    for (int i = 0; i < kNodes; ++i) {
        const HttpAnswer listed = http("GET", nodeURL(i) + "/v1/phone/computers", token);
        EXPECT_EQ(listed.status, 200) << listed.body;
        for (const Computer* c : {&a_, &b_}) {
            // Matched as one piece of text, so the test also depends on the order of these three
            // fields and on there being no spaces between them.
            EXPECT_NE(listed.body.find("\"deviceID\":\"" + c->deviceID + "\",\"name\":\"" + c->name +
                                       "\",\"online\":true"),
                      std::string::npos)
                << nodeName(i) << ": " << listed.body;
        }
        const HttpAnswer health = http("GET", nodeURL(i) + "/v1/health");
        EXPECT_EQ(health.status, 200);
        EXPECT_EQ(health.body, "{\"status\":\"ok\",\"node\":\"" + nodeName(i) + "\"}");
    }

    // No local shell sees this argument, so the sum is worked out by the shell on pc-a: reading 42
    // shows that the command ran there and was not merely echoed back.
    auto echoed = runProcess(ssh({"echo relayed-$((40+2))"}), "", phoneEnv(), 120);
    EXPECT_EQ(echoed.exitCode, 0) << echoed.err;
    EXPECT_EQ(echoed.out, "relayed-42\n");

    std::mt19937 gen(7);
    const fs::path album = a_.home() / "album";
    // The sizes are 3,145,728 bytes and one byte more than 32 KiB, so neither a long transfer nor
    // a short remainder goes untested, and the second file also needs a subdirectory created. The
    // fixed seed gives the same bytes on each run.
    const std::vector<std::pair<std::string, size_t>> files = {{"cover.jpg", 3 << 20}, {"notes/day.txt", 32769}};
    for (const auto& [name, size] : files) {
        fs::create_directories((album / name).parent_path());
        std::string bytes(size, '\0');
        for (char& ch : bytes) ch = static_cast<char>(gen());
        std::ofstream(album / name, std::ios::binary) << bytes;
    }
    fs::create_directories(b_.home() / "backup");
    // Each computer has its own sshd and client key, so the phone is given both identities. The
    // source directory keeps its name, so the files are expected in backup/album.
    auto copied = phone({"copy", "--identity", a_.sshd->clientKeyPath(), "--identity", b_.sshd->clientKeyPath(),
                         "pc-a:album", "pc-b:backup"},
                        180);
    ASSERT_EQ(copied.exitCode, 0) << copied.out << copied.err << a_.run->output() << b_.run->output();
    for (const auto& [name, size] : files) {
        const fs::path arrived = b_.home() / "backup" / "album" / name;
        ASSERT_TRUE(fs::exists(arrived)) << arrived;
        EXPECT_EQ(sha256Of(arrived), sha256Of(album / name)) << name;
    }
    // Checked again at the end, since a reconnect during the copy could have put both control
    // sockets on one node.
    EXPECT_NE(nodeOf(a_.deviceID), nodeOf(b_.deviceID));
}

TEST_F(NodesRoad, AnInvitationRedeemedOnTwoNodesAtOnceHasExactlyOneWinner) {
    const std::string body = "{\"deviceID\":\"" + a_.deviceID + "\",\"name\":\"Racer\",\"platform\":\"android\"}";
    // The race runs on the two nodes that do not hold pc-a's control
    // socket: the winner's "peersChanged" must reach it as a notice.
    const int home = nodeIndex(nodeOf(a_.deviceID));
    ASSERT_GE(home, 0);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // The node that issues the invitation moves with the round (0, 1, 2, 0, 1), so the racing
        // nodes often have to honour an invitation that another node made.
        const HttpAnswer invited =
            http("POST", nodeURL(round % kNodes) + "/v1/devices/" + a_.deviceID + "/invitations", a_.hostToken);
        ASSERT_EQ(invited.status, 200) << invited.body;
        Invitation invitation;
        ASSERT_TRUE(json::decode(invited.body, invitation)) << invited.body;
        // Picks the two nodes other than home and swaps them each round. With home 0, even rounds
        // give one = 1 and other = 2, odd rounds the reverse.
        const int one = (home + 1 + round % 2) % kNodes, other = (home + 2 - round % 2) % kNodes;
        const std::string first = nodeURL(one), second = nodeURL(other);
        // launch::async forces a thread of its own. A deferred call would run only at get(), after
        // the second request had finished, and there would be no race.
        auto racing = std::async(std::launch::async,
                                 [&] { return http("POST", first + "/v1/pairings", invitation.Invitation, body); });
        const HttpAnswer y = http("POST", second + "/v1/pairings", invitation.Invitation, body);
        const HttpAnswer x = racing.get();
        EXPECT_EQ((x.status == 200) + (y.status == 200), 1) << x.status << " " << x.body << " / " << y.status << " "
                                                            << y.body;
        // The loser must be refused with 403. Without this line a crash or a lost connection would
        // also pass as losing.
        EXPECT_EQ((x.status == 403) + (y.status == 403), 1);
    }
    const HttpAnswer peers = http("GET", nodeURL(2) + "/v1/devices/" + a_.deviceID + "/peers", a_.hostToken);
    size_t racers = 0;
    for (size_t at = peers.body.find("\"Racer\""); at != std::string::npos; at = peers.body.find("\"Racer\"", at + 1))
        ++racers;
    // Five rounds with one winner each leave five peers of the same name, so this catches a round
    // that stored two pairings or none.
    EXPECT_EQ(racers, 5u) << peers.body;
    const auto told = [&] {
        const std::string out = a_.run->output();
        size_t count = 0;
        for (size_t at = out.find("Phone paired: \"Racer\""); at != std::string::npos;
             at = out.find("Phone paired: \"Racer\"", at + 1))
            ++count;
        return count == 5;
    };
    EXPECT_TRUE(eventually(told)) << a_.run->output();
}

TEST_F(NodesRoad, ARevokeThroughOneNodeCutsTheSessionAnotherRelays) {
    // The remote sleep far outlasts the 15 seconds allowed below, so an end within that time does
    // not come from the command finishing.
    auto session = BackgroundProcess::start(ssh({"echo started; sleep 120"}), phoneEnv(),
                                            (base_ / "session.out").string());
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->waitFor("started", 60)) << session->output();
    std::string relay;
    ASSERT_TRUE(eventually([&] { return !(relay = relayOf(a_.deviceID)).empty(); }));
    // The next index, wrapping round: a session relayed by n3 (index 2) is revoked through n1
    // (index 0).
    const int other = (nodeIndex(relay) + 1) % kNodes;
    ASSERT_NE(nodeName(other), relay);
    // Any node lists the session, wherever it is relayed.
    const HttpAnswer peers = http("GET", nodeURL(other) + "/v1/devices/" + a_.deviceID + "/peers", a_.hostToken);
    EXPECT_NE(peers.body.find("\"activeSessions\":1"), std::string::npos) << peers.body;

    const std::string pairing = pairingIn(readFile((base_ / "phone" / "profile.json").string()), a_.deviceID);
    // An empty ID would send the DELETE to a path that names no pairing, so the length is checked
    // first.
    ASSERT_EQ(pairing.size(), 36u);
    const HttpAnswer revoked =
        http("DELETE", nodeURL(other) + "/v1/devices/" + a_.deviceID + "/peers/" + pairing, a_.hostToken);
    ASSERT_EQ(revoked.status, 200) << revoked.body;
    const auto ended = session->waitExit(15);
    ASSERT_TRUE(ended) << "the session outlived the revoke";
    EXPECT_NE(*ended, 0);
    EXPECT_EQ(relayOf(a_.deviceID), "");
    // The phone appears under this name because SetUp pairs it without --name.
    EXPECT_TRUE(a_.run->waitFor("Phone removed: \"fenn-phone\"")) << a_.run->output();
}

TEST_F(NodesRoad, AKilledNodesComputerComesBackThroughAnotherAndSessionsWorkBeforeAndAfterItReturns) {
    const std::string killed = nodeOf(a_.deviceID);
    const int index = nodeIndex(killed);
    ASSERT_GE(index, 0) << killed;
    // Taken before the kill, so that the wait below looks for a new connection line and not the
    // one from set-up.
    const size_t before = a_.connections();
    const auto at = std::chrono::steady_clock::now();
    nodes_[index]->kill();
    // The companion waits 2 seconds after a connection that was up, and
    // nginx passes its dial to the next node on the ring.
    ASSERT_TRUE(eventually([&] { return a_.connections() > before; })) << a_.run->output();
    EXPECT_LT(std::chrono::steady_clock::now() - at, 10s);
    std::string moved;
    // A killed node gets no chance to tidy up, so the row may be missing or still name it for a
    // while. Only a different, non-empty name shows that pc-a has moved.
    ASSERT_TRUE(eventually([&] { return !(moved = nodeOf(a_.deviceID)).empty() && moved != killed; }));
    // SetUp placed pc-b on a different node from pc-a, so its first connection must still be its
    // only one.
    EXPECT_EQ(b_.connections(), 1u) << "the other computer's node was not touched";

    auto after = runProcess(ssh({"echo after-kill"}), "", phoneEnv(), 120);
    EXPECT_EQ(after.exitCode, 0) << after.err;
    EXPECT_EQ(after.out, "after-kill\n");

    // The node comes back: the phone's session for pc-a goes to it again,
    // while pc-a's control socket stays where it moved. The session
    // request goes from one node to the other.
    startNode(index);
    // nginx lets a node that failed take only a trial request per
    // fail_timeout until one has completed there: a plain call through
    // it, which any node answers and names itself in.
    ASSERT_TRUE(eventually(
        [&] { return http("GET", url_ + "/v1/health").body.find("\"node\":\"" + killed + "\"") != std::string::npos; },
        30));
    // The short sleep keeps the session open while relayOf looks it up. It still ends by itself,
    // so the exit code can be checked at the end.
    auto session = BackgroundProcess::start(ssh({"echo back; sleep 3"}), phoneEnv(), (base_ / "back.out").string());
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->waitFor("back", 60)) << session->output() << logs();
    EXPECT_EQ(relayOf(a_.deviceID), killed) << readFile((base_ / "nginx" / "error.log").string());
    EXPECT_EQ(nodeOf(a_.deviceID), moved);
    EXPECT_EQ(session->waitExit(30), 0);
}

}  // namespace
}  // namespace fenn::test
