/*
 * Lets service processes that share one PostgreSQL database find out which of them holds a device,
 * send each other notices and count relayed sessions, with a stand-alone variant that has nobody
 * to talk to. postgresNodes() prepares the tables, then starts two coroutines: one turns
 * notifications into handler calls, the other renews the node's heartbeat. Calls from the service
 * run as short blocking statements on a separate connection behind a mutex. All of them share one
 * State. Rows count only while their node's heartbeat is fresh, and deleting a node's row takes
 * its presence and sessions along.
 */
#include "nodes.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <libpq-fe.h>

#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/random.hpp"
#include "core/tasks.hpp"

namespace fenn::service {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Accepts 1 to 63 bytes from a fixed ASCII set, whatever the locale. Upper case is refused, so
// names differing only in case cannot arise; newNodeName() lowers letters before it asks.
bool isNodeName(std::string_view text) {
    if (text.empty() || text.size() > 63) return false;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// Builds a name from the host's and four random bytes: host "Web 01.Lan" with bytes 0a 1b 2c 3d
// gives "web01.lan-0a1b2c3d". The host part stops at 40 characters and the suffix adds 9, so the
// result stays within the 63 that isNodeName() allows.
Result<std::string> newNodeName() {
    // Zeroed, and one byte larger than what gethostname may fill, because a truncated name need
    // not be terminated.
    char host[256] = {};
    std::string name;
    if (::gethostname(host, sizeof host - 1) == 0) {
        for (const char* p = host; *p != '\0' && name.size() < 40; ++p) {
            char c = *p;
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (isNodeName(std::string_view(&c, 1))) name += c;
        }
    }
    // Covers both a failed gethostname and a host name without a single usable character.
    if (name.empty()) name = "node";
    unsigned char bytes[4];
    // No name is better than one without its suffix: two processes on one host would then share a
    // name, and each would delete the other's row when it starts.
    if (auto ok = randomBytes(bytes, sizeof bytes); !ok) return fail(ok.error());
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "-%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
    return name + suffix;
}

// ---- one process ----

namespace {

// For a process that runs alone. There is no other node to hold a device, relay a session or be
// told anything, so queries answer "nobody" and notices vanish, while the caller uses the same
// interface in both cases.
class LocalNodes final : public Nodes {
public:
    explicit LocalNodes(std::string node) : node_(std::move(node)) {}
    const std::string& node() const override { return node_; }
    bool controlReady(const std::string&) override { return true; }
    void controlEnded(const std::string&) override {}
    std::optional<std::string> holder(const std::string&) override { return std::nullopt; }
    void requestSession(const std::string&, const std::string&, const std::string&, const std::string&) override {}
    void peersChanged(const std::string&, const std::string&) override {}
    void dropDevice(const std::string&) override {}
    void dropPairing(const std::string&) override {}
    void sessionAttached(const std::string&, const std::string&, const std::string&) override {}
    void sessionEnded(const std::string&) override {}
    std::map<std::string, int64_t> sessionsElsewhere(const std::string&) override { return {}; }
    bool healthy() override { return true; }
    void stop() override {}

private:
    std::string node_;
};

}  // namespace

std::unique_ptr<Nodes> localNodes(std::string node) { return std::make_unique<LocalNodes>(std::move(node)); }

// ---- PostgreSQL ----

namespace {

// Pasted unquoted into LISTEN but passed as a string to pg_notify. PostgreSQL folds unquoted names
// to lower case, so this must stay a plain lower-case identifier or the two would name different
// channels.
constexpr const char* kChannel = "fenn_nodes";
// Our notices are a few IDs; anything longer is not one of ours.
constexpr size_t kMaxNoticeBytes = 1024;
// Limits connect() below. The blocking connections get the same ten seconds through Params, so
// change both together.
constexpr auto kConnectTimeout = 10s;
constexpr auto kFirstRetry = 250ms;
constexpr auto kLongestRetry = 5s;
// Roughly the longest a notice can lie unread when its readability edge was missed; see listen().
constexpr auto kListenPoll = 1s;
// Nodes silent this long are forgotten, with their rows.
constexpr const char* kForgetNodesAfter = "1 hour";

// The node tables: presence and relayed sessions belong to a node and go
// with it. Serialised by an advisory lock, since nodes starting together
// would otherwise race to create them.
constexpr const char* kSchema =
    "BEGIN;"
    "SELECT pg_advisory_xact_lock(4606741330125070);"
    "CREATE TABLE IF NOT EXISTS service_nodes ("
    "  node TEXT PRIMARY KEY, started TIMESTAMPTZ NOT NULL, heartbeat TIMESTAMPTZ NOT NULL);"
    "CREATE TABLE IF NOT EXISTS device_presence ("
    "  device_id TEXT PRIMARY KEY,"
    "  node TEXT NOT NULL REFERENCES service_nodes(node) ON DELETE CASCADE,"
    "  since TIMESTAMPTZ NOT NULL);"
    "CREATE INDEX IF NOT EXISTS device_presence_node ON device_presence(node);"
    "CREATE TABLE IF NOT EXISTS relayed_sessions ("
    "  session_id TEXT PRIMARY KEY, device_id TEXT NOT NULL, pairing_id TEXT NOT NULL,"
    "  node TEXT NOT NULL REFERENCES service_nodes(node) ON DELETE CASCADE);"
    "CREATE INDEX IF NOT EXISTS relayed_sessions_device ON relayed_sessions(device_id);"
    "CREATE INDEX IF NOT EXISTS relayed_sessions_node ON relayed_sessions(node);"
    "COMMIT;";

// Inserts the row or renews it, and a renewal leaves `started` alone. As an upsert it also brings
// back a row that another node has deleted as forgotten.
constexpr const char* kBeat =
    "INSERT INTO service_nodes(node, started, heartbeat) VALUES ($1, now(), now())"
    " ON CONFLICT (node) DO UPDATE SET heartbeat = now()";
// A condition to append to a query that calls service_nodes `n` and passes the stale time in
// milliseconds as $2. Both times come from the database server, so the nodes' clocks need not
// agree.
constexpr const char* kLive = "n.heartbeat > now() - $2::bigint * interval '1 millisecond'";

// Everything one node tells another, as one JSON object.
struct Notice {
    // The senders in PostgresNodes fill this struct by position, so the order of the fields
    // matters to them, although the JSON goes by name.
    std::string Kind;  // session, peersChanged, dropDevice, dropPairing
    // Left empty by the senders; State::notice() fills it in.
    std::string From;
    std::string To;  // the node meant; every node when empty
    std::string Device;
    std::string Session;
    std::string Pairing;
    static constexpr auto jsonFields() {
        return std::tuple{json::field<&Notice::Kind>("kind"), json::field<&Notice::From>("from"),
                          json::field<&Notice::To>("to", json::omitEmpty),
                          json::field<&Notice::Device>("device", json::omitEmpty),
                          json::field<&Notice::Session>("session", json::omitEmpty),
                          json::field<&Notice::Pairing>("pairing", json::omitEmpty)};
    }
};

using Rows = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Connection parameters: the operator's, then ours where they would
// leave a node waiting on a dead server.
struct Params {
    // The operator's connection string is passed whole as "dbname", which libpq expands because
    // the callers set the expand flag.
    explicit Params(const std::string& conninfo, const std::string& node) : conninfo(conninfo) {
        application = "fenn-service " + node;
    }
    std::string conninfo;
    std::string application;
    // libpq lets a later keyword win over an earlier one. "dbname" therefore comes first, so that
    // the settings after it override the same ones in the operator's string.
    const char* const* keys() const {
        static const char* const k[] = {"dbname",         "connect_timeout",     "keepalives", "keepalives_idle",
                                        "keepalives_interval", "keepalives_count", "application_name", nullptr};
        return k;
    }
    // Must match keys() position by position, up to the closing null. With these keepalives a
    // silent peer is given up after about 10 + 3 * 5 = 25 seconds. The pointers lead into this
    // object, which has to outlive their use.
    std::array<const char*, 8> values() const {
        return {conninfo.c_str(), "10", "1", "10", "5", "3", application.c_str(), nullptr};
    }
};

// libpq's messages, on one line for a log.
std::string oneLine(std::string_view message) {
    // Turns each run of newlines and tabs into one space and drops those at the ends: "a\n\tb\n"
    // becomes "a b".
    std::string text;
    for (char c : message) {
        if (c == '\n' || c == '\t') {
            if (!text.empty() && text.back() != ' ') text += ' ';
        } else {
            text += c;
        }
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// The text belongs to the connection, so this has to be called before PQfinish. A null connection
// means that libpq could not allocate one.
std::string lastError(PGconn* conn) { return conn ? oneLine(PQerrorMessage(conn)) : "out of memory"; }

// The server's notices ("relation already exists, skipping") are not for
// the service's log.
void quiet(PGconn* conn) {
    if (conn) PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
}

// The blocking connection for short statements, as the store's calls are:
// one at a time, reset once when it was lost, and not reset more often
// than every second while the server stays away.
class Command {
public:
    explicit Command(Params params) : params_(std::move(params)) {}
    ~Command() {
        if (conn_) PQfinish(conn_);
    }

    // To be called once, before run() or script(). A failed connection stays in conn_, and the
    // destructor closes it.
    Status open() {
        std::lock_guard lock(mutex_);
        const auto values = params_.values();
        conn_ = PQconnectdbParams(params_.keys(), values.data(), 1);
        quiet(conn_);
        if (!conn_ || PQstatus(conn_) != CONNECTION_OK)
            return fail(Error("Could not connect to PostgreSQL: " + lastError(conn_)));
        return {};
    }

    // Sends the parameters as text and blocks until the answer is there. The lock is held
    // throughout, a reconnect included, so statements from different threads queue up. The rows
    // returned do not depend on the connection and may be read after the lock is gone.
    Result<Rows> run(const char* sql, std::initializer_list<std::string> params) {
        std::lock_guard lock(mutex_);
        std::vector<const char*> values;
        for (const auto& p : params) values.push_back(p.c_str());
        for (int attempt = 0;; ++attempt) {
            if (PQstatus(conn_) != CONNECTION_OK) {
                const auto now = std::chrono::steady_clock::now();
                // Fails at once within the waiting time, so that callers do not each sit through a
                // connection timeout while the server is away.
                if (now < nextReset_) return fail(Error("PostgreSQL is not connected"));
                PQreset(conn_);
                if (PQstatus(conn_) != CONNECTION_OK) {
                    nextReset_ = now + 1s;
                    return fail(Error("Could not connect to PostgreSQL: " + lastError(conn_)));
                }
            }
            Rows rows(PQexecParams(conn_, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                                   nullptr, 0),
                      &PQclear);
            const auto status = PQresultStatus(rows.get());
            if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return rows;
            // Every statement here may run twice: a lost connection gets
            // one more try on a new one.
            if (PQstatus(conn_) == CONNECTION_BAD && attempt == 0) continue;
            // Reached when the server refused the statement on a working connection, where
            // repeating it would not help, or when the second attempt failed as well.
            return fail(Error("PostgreSQL: " + oneLine(PQresultErrorMessage(rows.get()))));
        }
    }

    Status script(const char* sql) {
        std::lock_guard lock(mutex_);
        Rows rows(PQexec(conn_, sql), &PQclear);
        const auto status = PQresultStatus(rows.get());
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return {};
        const std::string text = oneLine(PQresultErrorMessage(rows.get()));
        // The script opens a transaction. After an error in it the server would refuse every
        // further statement on this connection until the transaction ends.
        Rows rollback(PQexec(conn_, "ROLLBACK"), &PQclear);
        return fail(Error("PostgreSQL: " + text));
    }

private:
    Params params_;
    // Needed because heartbeats use the connection from a pool thread while calls through
    // PostgresNodes may come from another.
    std::mutex mutex_;
    PGconn* conn_ = nullptr;
    std::chrono::steady_clock::time_point nextReset_{};
};

struct State : std::enable_shared_from_this<State> {
    // Members are initialised in the order of their declaration: params reads the node name before
    // options is moved from, and command copies the finished params. Keep that order when adding
    // members.
    State(asio::any_io_executor executor, const std::string& conninfo, NodeOptions options, NoticeHandlers handlers)
        : executor(executor),
          params(conninfo, options.node),
          options(std::move(options)),
          handlers(std::move(handlers)),
          command(params),
          heartbeatTimer(executor),
          retryTimer(executor) {}
    ~State() {
        // Matters when the context goes away while listen() is suspended, since its own
        // dropListener() is then never reached.
        if (listener) PQfinish(listener);
    }

    asio::any_io_executor executor;
    Params params;
    NodeOptions options;
    NoticeHandlers handlers;
    Command command;
    // Set once by PostgresNodes::stop() and never cleared. The coroutines test it after their
    // waits, and a heartbeat tests it on its pool thread, hence atomic.
    std::atomic<bool> stopped{false};
    std::atomic<bool> listening{false};
    // Starts true because postgresNodes() has written the first heartbeat before anybody can ask.
    std::atomic<bool> beating{true};

    // Touched only on the executor.
    PGconn* listener = nullptr;
    // Watches a duplicate of libpq's socket, so closing it leaves the connection alone. Null while
    // there is none to watch. It is shared because a timer's handler may still hold it after it
    // was replaced.
    std::shared_ptr<asio::posix::stream_descriptor> watch;
    asio::steady_timer heartbeatTimer;
    asio::steady_timer retryTimer;

    std::string stale() const { return std::to_string(options.stale.count()); }

    void log(const std::string& text) const {
        std::fprintf(stderr, "fenn-service: node %s: %s\n", options.node.c_str(), text.c_str());
    }

    // Stamps the sender and publishes through pg_notify, which takes parameters where a NOTIFY
    // statement does not. A failure is only logged; the caller does not learn of it.
    void notice(Notice n) {
        n.From = options.node;
        const std::string payload = json::encode(n);
        if (auto sent = command.run("SELECT pg_notify($1, $2)", {kChannel, payload}); !sent)
            log("could not notify the other nodes: " + sent.error().text());
    }

    // Acts on a notice meant for this node. PostgreSQL also delivers a node's notices to its own
    // listening connection, so those are dropped by sender: one from "a" to "b" is used by "b"
    // alone, and one from "a" without a target by all nodes but "a". IDs are checked for their
    // form before a handler sees them.
    void received(std::string_view payload) {
        if (payload.size() > kMaxNoticeBytes) return;
        Notice n;
        if (!json::decode(payload, n)) return;
        if (n.From == options.node || (!n.To.empty() && n.To != options.node)) return;
        const bool device = isDeviceID(n.Device);
        if (n.Kind == "session" && device && isDeviceID(n.Session) && isDeviceID(n.Pairing)) {
            if (handlers.session) handlers.session(n.Device, n.Session, n.Pairing);
        } else if (n.Kind == "peersChanged" && device) {
            if (handlers.peersChanged) handlers.peersChanged(n.Device);
        } else if (n.Kind == "dropDevice" && device) {
            if (handlers.dropDevice) handlers.dropDevice(n.Device);
        } else if (n.Kind == "dropPairing" && isDeviceID(n.Pairing)) {
            if (handlers.dropPairing) handlers.dropPairing(n.Pairing);
        }
        // Other kinds are from a newer node: not ours to act on.
    }

    // The listening connection, made without blocking the executor.
    asio::awaitable<PGconn*> connect() {
        const auto values = params.values();
        PGconn* conn = PQconnectStartParams(params.keys(), values.data(), 1);
        if (!conn) co_return nullptr;
        quiet(conn);
        // libpq does not apply connect_timeout to a connection that is polled like this, so the
        // limit has to be kept here.
        const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
        // libpq asks that the first wait be for writing; after that each poll says which direction
        // comes next.
        PostgresPollingStatusType polled = PGRES_POLLING_WRITING;
        while (PQstatus(conn) != CONNECTION_BAD && polled != PGRES_POLLING_OK && polled != PGRES_POLLING_FAILED) {
            if (stopped || std::chrono::steady_clock::now() >= deadline) break;
            // libpq may change sockets between polls: watch a copy of the
            // current one.
            const int fd = ::dup(PQsocket(conn));
            if (fd < 0) break;
            auto waiting = std::make_shared<asio::posix::stream_descriptor>(executor, fd);
            asio::steady_timer limit(executor, deadline - std::chrono::steady_clock::now());
            // The handler holds its own reference to the descriptor, since it can still be queued
            // when this round of the loop is over.
            limit.async_wait([waiting](const boost::system::error_code& ec) {
                if (!ec) waiting->cancel();
            });
            const auto direction = polled == PGRES_POLLING_READING ? asio::posix::stream_descriptor::wait_read
                                                                    : asio::posix::stream_descriptor::wait_write;
            (void)co_await waiting->async_wait(direction, asio::as_tuple(asio::use_awaitable));
            limit.cancel();
            // Runs whether the socket became ready or the limit cut the wait short; in the second
            // case the deadline check at the top of the loop ends the attempt.
            polled = PQconnectPoll(conn);
        }
        if (polled != PGRES_POLLING_OK || PQstatus(conn) != CONNECTION_OK) {
            if (!stopped) log("could not connect to PostgreSQL to listen: " + lastError(conn));
            PQfinish(conn);
            co_return nullptr;
        }
        std::string listen = std::string("LISTEN ") + kChannel;
        Rows rows(PQexec(conn, listen.c_str()), &PQclear);
        if (PQresultStatus(rows.get()) != PGRES_COMMAND_OK) {
            log("could not listen: " + lastError(conn));
            PQfinish(conn);
            co_return nullptr;
        }
        // The caller now owns the connection and has to finish it.
        co_return conn;
    }

    // Starts watching the current listener's socket. If the socket cannot be duplicated, the
    // connection is given up as well, and listen() makes a new one.
    bool watchListener() {
        const int fd = ::dup(PQsocket(listener));
        if (fd < 0) {
            dropListener();
            return false;
        }
        watch = std::make_shared<asio::posix::stream_descriptor>(executor, fd);
        listening = true;
        return true;
    }

    // Gives up descriptor and connection together, which makes healthy() false until
    // watchListener() succeeds again. Calling it twice does no harm, as both are null after the
    // first time.
    void dropListener() {
        watch.reset();
        if (listener) PQfinish(listener);
        listener = nullptr;
        listening = false;
    }

    // Takes over the connection `first` and runs until stopped: reconnect if needed, wait for
    // input, hand on what arrived. Losing the connection only sends the loop back to its first
    // step.
    asio::awaitable<void> listen(PGconn* first) {
        // The coroutine runs detached and uses `this` throughout, so it keeps the State alive
        // itself.
        auto self = shared_from_this();
        listener = first;
        auto retry = kFirstRetry;
        while (!stopped) {
            if (!listener) {
                PGconn* conn = co_await connect();
                if (stopped) {
                    // A connection finished during the stop is not in `listener` yet, so nothing
                    // else would close it.
                    if (conn) PQfinish(conn);
                    break;
                }
                if (!conn) {
                    retryTimer.expires_after(retry);
                    (void)co_await retryTimer.async_wait(asio::as_tuple(asio::use_awaitable));
                    // The pauses grow from 250 ms through 500, 1000, 2000 and 4000 to 5000 ms, and
                    // stay there until a connection succeeds.
                    retry = std::min<std::chrono::milliseconds>(retry * 2, kLongestRetry);
                    continue;
                }
                listener = conn;
                retry = kFirstRetry;
                if (!watchListener()) continue;
                log("listening again");
                // Whatever was said while nobody listened is lost: what
                // rests on removed computers and pairings ends now.
                if (handlers.recheck) handlers.recheck();
            }
            // True on the first pass, where the connection was handed in without a descriptor. The
            // reconnect above has already made its own.
            if (!watch && !watchListener()) continue;
            // Asio waits for the next edge of readability: a notice that
            // came between libpq's read and this wait would sit unread
            // until the next one. The wait is cut short now and then, and
            // libpq asked anyway.
            asio::steady_timer poll(executor, kListenPoll);
            // Captures this round's descriptor by value, so a handler that runs late cannot cancel
            // the wait of a newer one.
            poll.async_wait([w = watch](const boost::system::error_code& ec) {
                if (!ec) w->cancel();
            });
            auto [ec] = co_await watch->async_wait(asio::posix::stream_descriptor::wait_read,
                                                    asio::as_tuple(asio::use_awaitable));
            poll.cancel();
            if (stopped) break;
            // An aborted wait is the normal result of the poll timer, not an error. PQconsumeInput
            // then picks up anything that arrived unnoticed, and its failure shows a lost
            // connection.
            bool ok = (!ec || ec == asio::error::operation_aborted) && PQconsumeInput(listener) == 1;
            // One read can bring several notices, so the queue is emptied before waiting again. A
            // handler may stop the node, hence the check after each.
            while (ok) {
                PGnotify* n = PQnotifies(listener);
                if (!n) break;
                const std::string payload = n->extra ? n->extra : "";
                PQfreemem(n);
                received(payload);
                if (stopped) break;
            }
            if (!ok || PQstatus(listener) != CONNECTION_OK) {
                log("lost the listening connection: " + lastError(listener));
                dropListener();
            }
        }
        dropListener();
    }

    // Logs changes only: exchange() returns the previous state, so ten failures in a row give one
    // line, and the first success after them another.
    void beat() {
        if (auto ok = command.run(kBeat, {options.node}); !ok) {
            if (beating.exchange(false)) log("heartbeat failed: " + ok.error().text());
            return;
        }
        if (!beating.exchange(true)) log("heartbeat written again");
        // Each node clears away the long silent ones, whoever they are; the cascade removes their
        // presence and sessions. The result is ignored because the next beat tries again.
        const std::string forget = std::string("DELETE FROM service_nodes WHERE heartbeat < now() - interval '") +
                                   kForgetNodesAfter + "'";
        (void)command.run(forget.c_str(), {});
    }

    asio::awaitable<void> heartbeat() {
        auto self = shared_from_this();
        while (!stopped) {
            // Waits before writing, since postgresNodes() wrote the first heartbeat. The interval
            // counts from the end of the previous write, so beats never overlap.
            heartbeatTimer.expires_after(options.heartbeat);
            (void)co_await heartbeatTimer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (stopped) break;
            // Off the network thread: a database that is slow to answer,
            // or a connection being made again, would stall every relay.
            auto write = [this] {
                // The stop may come while this waits for a pool thread. A beat begun after it
                // would put back the row that stop() deleted.
                if (!stopped) beat();
            };
            co_await onBlockingPool(write);
        }
    }
};

// The handle the service holds. Its state is shared with the coroutines, which may finish a little
// after this object is gone.
class PostgresNodes final : public Nodes {
public:
    explicit PostgresNodes(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~PostgresNodes() override { stop(); }

    const std::string& node() const override { return state_->options.node; }

    // The latest node to report a device takes over its row, wherever the device was before. False
    // means that the presence was not recorded, and other nodes will not find the device here.
    bool controlReady(const std::string& deviceID) override {
        auto ok = state_->command.run(
            "INSERT INTO device_presence(device_id, node, since) VALUES ($1, $2, now())"
            " ON CONFLICT (device_id) DO UPDATE SET node = EXCLUDED.node, since = EXCLUDED.since",
            {deviceID, node()});
        if (!ok) state_->log("could not record a computer's presence: " + ok.error().text());
        return ok.has_value();
    }

    void controlEnded(const std::string& deviceID) override {
        // Only this node's row: the computer may already be on another.
        auto ok = state_->command.run("DELETE FROM device_presence WHERE device_id = $1 AND node = $2",
                                      {deviceID, node()});
        if (!ok) state_->log("could not withdraw a computer's presence: " + ok.error().text());
    }

    // Names another node with a fresh heartbeat that has the device. Nothing comes back alike for
    // an unknown device, one held here, one on a stale node, and a failed query. The device is the
    // table's primary key, so there is at most one row.
    std::optional<std::string> holder(const std::string& deviceID) override {
        const std::string sql = std::string("SELECT p.node FROM device_presence p JOIN service_nodes n ON n.node = p.node"
                                            " WHERE p.device_id = $1 AND p.node <> $3 AND ") +
                                kLive;
        auto rows = state_->command.run(sql.c_str(), {deviceID, state_->stale(), node()});
        if (!rows || PQntuples(rows->get()) != 1) return std::nullopt;
        return std::string(PQgetvalue(rows->get(), 0, 0));
    }

    // Addressed to the single node `to`. Nothing confirms that it arrived or was acted on.
    void requestSession(const std::string& to, const std::string& deviceID, const std::string& sessionID,
                        const std::string& pairingID) override {
        state_->notice(Notice{"session", "", to, deviceID, sessionID, pairingID});
    }
    void peersChanged(const std::string& to, const std::string& deviceID) override {
        state_->notice(Notice{"peersChanged", "", to, deviceID, "", ""});
    }
    // The empty target reaches every other node that is listening, but this node ignores its own
    // notice, so nothing happens here through it.
    void dropDevice(const std::string& deviceID) override {
        state_->notice(Notice{"dropDevice", "", "", deviceID, "", ""});
    }
    void dropPairing(const std::string& pairingID) override {
        state_->notice(Notice{"dropPairing", "", "", "", "", pairingID});
    }

    // A session is counted once: attaching it again keeps the first row, with the node that row
    // names.
    void sessionAttached(const std::string& sessionID, const std::string& deviceID,
                         const std::string& pairingID) override {
        (void)state_->command.run(
            "INSERT INTO relayed_sessions(session_id, device_id, pairing_id, node) VALUES ($1, $2, $3, $4)"
            " ON CONFLICT (session_id) DO NOTHING",
            {sessionID, deviceID, pairingID, node()});
    }
    void sessionEnded(const std::string& sessionID) override {
        (void)state_->command.run("DELETE FROM relayed_sessions WHERE session_id = $1 AND node = $2",
                                  {sessionID, node()});
    }
    // Counts a device's relayed sessions on other live nodes by pairing: two rows for one pairing
    // and one for a second give 2 and 1. A failed query gives an empty map, just as having no
    // sessions does.
    std::map<std::string, int64_t> sessionsElsewhere(const std::string& deviceID) override {
        const std::string sql =
            std::string("SELECT s.pairing_id, count(*) FROM relayed_sessions s JOIN service_nodes n ON n.node = s.node"
                        " WHERE s.device_id = $1 AND s.node <> $3 AND ") +
            kLive + " GROUP BY s.pairing_id";
        std::map<std::string, int64_t> counts;
        auto rows = state_->command.run(sql.c_str(), {deviceID, state_->stale(), node()});
        if (!rows) return counts;
        for (int i = 0; i < PQntuples(rows->get()); ++i)
            counts[PQgetvalue(rows->get(), i, 0)] = std::strtoll(PQgetvalue(rows->get(), i, 1), nullptr, 10);
        return counts;
    }

    // Needs all three: a node that cannot hear the others, or whose heartbeat others see going
    // stale, is not fit to take part.
    bool healthy() override { return !state_->stopped && state_->listening && state_->beating; }

    // Takes effect once, so the destructor may follow an explicit call. The flag is set first, so
    // that the coroutines woken below find it and end.
    void stop() override {
        if (state_->stopped.exchange(true)) return;
        // Gone at once rather than stale in a few seconds: its computers
        // count as offline until they are back on another node.
        (void)state_->command.run("DELETE FROM service_nodes WHERE node = $1", {node()});
        // The timers and the descriptor belong to the executor, so they are cancelled there. The
        // handler holds the state, as this object may be gone by then.
        asio::post(state_->executor, [state = state_] {
            state->heartbeatTimer.cancel();
            state->retryTimer.cancel();
            if (state->watch) state->watch->cancel();
        });
    }

private:
    std::shared_ptr<State> state_;
};

}  // namespace

// Blocks until the node is ready: connection, tables, old row removed, first heartbeat, listener.
// The first step that fails ends it with that error, before a coroutine has started.
Result<std::unique_ptr<Nodes>> postgresNodes(asio::any_io_executor executor, const std::string& conninfo,
                                             NodeOptions options, NoticeHandlers handlers) {
    if (!isNodeName(options.node)) return fail(Error("Invalid node name \"" + options.node + "\""));
    // Has to be owned by a shared_ptr, since both coroutines call shared_from_this().
    auto state = std::make_shared<State>(executor, conninfo, std::move(options), std::move(handlers));
    if (auto ok = state->command.open(); !ok) return fail(ok.error());
    if (auto ok = state->command.script(kSchema); !ok) return fail(ok.error());
    const std::string& node = state->options.node;
    // What an earlier run of this node left behind is not true any more.
    if (auto ok = state->command.run("DELETE FROM service_nodes WHERE node = $1", {node}); !ok) return fail(ok.error());
    // The presence and session tables refer to this row, so it must exist before the first device
    // or session is recorded.
    if (auto ok = state->command.run(kBeat, {node}); !ok) return fail(ok.error());

    // The first listening connection is made before the node serves, so
    // that nothing said to it from then on is missed.
    const auto values = state->params.values();
    PGconn* listener = PQconnectdbParams(state->params.keys(), values.data(), 1);
    quiet(listener);
    if (!listener || PQstatus(listener) != CONNECTION_OK) {
        Error error("Could not connect to PostgreSQL to listen: " + lastError(listener));
        // No one else owns this connection until listen() takes it over, so each failure here has
        // to close it.
        if (listener) PQfinish(listener);
        return fail(error);
    }
    const std::string listen = std::string("LISTEN ") + kChannel;
    Rows rows(PQexec(listener, listen.c_str()), &PQclear);
    if (PQresultStatus(rows.get()) != PGRES_COMMAND_OK) {
        Error error("Could not listen on PostgreSQL: " + lastError(listener));
        PQfinish(listener);
        return fail(error);
    }
    // Set before the coroutine has run, so that healthy() is already true for whoever receives the
    // new object.
    state->listening = true;
    asio::co_spawn(executor, state->listen(listener), asio::detached);
    asio::co_spawn(executor, state->heartbeat(), asio::detached);
    return std::unique_ptr<Nodes>(new PostgresNodes(std::move(state)));
}

}  // namespace fenn::service
