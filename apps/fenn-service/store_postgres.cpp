// The store in PostgreSQL, which several service nodes can share. Every
// value travels as a bound parameter in binary form, and every answer comes
// back in binary form, its sizes checked as they are read. What two nodes
// could do at once to the same rows is decided inside the database:
// redeeming an invitation and adding a job run in transactions, removals
// are single statements that say what they removed, usage is added in one
// upsert.
#include <endian.h>
#include <libpq-fe.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>

#include "store.hpp"

namespace fenn::service {
namespace {

// Type OIDs of the parameters (fixed in PostgreSQL's catalogue).
constexpr Oid kBool = 16;
constexpr Oid kBytea = 17;
constexpr Oid kInt8 = 20;
constexpr Oid kText = 25;
constexpr Oid kTextArray = 1009;

// Connections per store: enough that a slow call does not hold up the
// others, few enough that many nodes stay far below the server's
// max_connections.
constexpr size_t kPoolSize = 4;

// The longest values the service writes, so the longest it accepts back.
constexpr size_t kMaxID = 36;    // UUIDs
constexpr size_t kMaxName = 80;  // names, platforms, app versions
constexpr size_t kDigestBytes = 32;

// Namespaces of the advisory locks (pg_advisory_xact_lock(int, int)).
constexpr int kLockSpace = 0x66656e6e;
constexpr int kMigrationLock = 1;

struct Migration {
    int version;
    const char* sql;
};

// Each step runs once, in a transaction of its own, in this order. The
// tables and their meanings are those of the SQLite store; times are
// milliseconds since the epoch, credentials SHA-256 digests.
constexpr std::array<Migration, 1> kMigrations{{
    {1, R"sql(
CREATE TABLE setup_keys (
  digest BYTEA PRIMARY KEY,
  created_at BIGINT NOT NULL
);
CREATE TABLE devices (
  id TEXT PRIMARY KEY,
  token_digest BYTEA NOT NULL UNIQUE,
  name TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  route_addresses TEXT NOT NULL DEFAULT '',
  route_port TEXT NOT NULL DEFAULT '',
  routes_at BIGINT NOT NULL DEFAULT 0
);
CREATE TABLE invitations (
  digest BYTEA PRIMARY KEY,
  device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  expires_at BIGINT NOT NULL,
  used BOOLEAN NOT NULL DEFAULT FALSE
);
CREATE INDEX invitations_by_device ON invitations (device_id);
CREATE TABLE phones (
  id TEXT PRIMARY KEY,
  token_digest BYTEA NOT NULL UNIQUE,
  name TEXT NOT NULL,
  platform TEXT NOT NULL,
  app_version TEXT NOT NULL,
  created_at BIGINT NOT NULL
);
CREATE TABLE pairings (
  id TEXT PRIMARY KEY,
  device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  phone_id TEXT NOT NULL REFERENCES phones(id) ON DELETE CASCADE,
  created_at BIGINT NOT NULL,
  last_connected_at BIGINT NOT NULL DEFAULT 0,
  UNIQUE (device_id, phone_id)
);
CREATE INDEX pairings_by_phone ON pairings (phone_id);
CREATE TABLE jobs (
  id TEXT PRIMARY KEY,
  phone_id TEXT NOT NULL REFERENCES phones(id) ON DELETE CASCADE,
  source_device TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  destination_device TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  ticket_digest BYTEA NOT NULL,
  created_at BIGINT NOT NULL,
  used_at BIGINT NOT NULL DEFAULT 0,
  ended_at BIGINT NOT NULL DEFAULT 0
);
CREATE INDEX jobs_by_phone ON jobs (phone_id, ended_at);
CREATE INDEX jobs_by_source ON jobs (source_device, ended_at);
CREATE INDEX jobs_by_destination ON jobs (destination_device, ended_at);
CREATE INDEX jobs_by_end ON jobs (ended_at);
CREATE INDEX jobs_by_use ON jobs (used_at);
CREATE TABLE usage (
  device_id TEXT NOT NULL,
  month TEXT NOT NULL,
  bytes BIGINT NOT NULL,
  PRIMARY KEY (device_id, month)
);
)sql"},
}};

// Bound parameters, all but arrays in binary form.
class Params {
public:
    Params& text(const std::string& value) { return add(kText, value, 1); }
    Params& bytes(const std::string& value) { return add(kBytea, value, 1); }
    Params& integer(int64_t value) {
        const uint64_t big = htobe64(static_cast<uint64_t>(value));
        return add(kInt8, std::string(reinterpret_cast<const char*>(&big), sizeof big), 1);
    }
    Params& boolean(bool value) { return add(kBool, std::string(1, value ? '\1' : '\0'), 1); }
    // A text[] in the array's text form, every element quoted: the quoting
    // is the array syntax's, the value still a parameter.
    Params& textArray(const std::vector<std::string>& values) {
        std::string literal = "{";
        for (size_t i = 0; i < values.size(); ++i) {
            if (i > 0) literal += ',';
            literal += '"';
            for (char c : values[i]) {
                if (c == '"' || c == '\\') literal += '\\';
                literal += c;
            }
            literal += '"';
        }
        literal += '}';
        return add(kTextArray, literal, 0);
    }

    int count() const { return static_cast<int>(values_.size()); }
    const Oid* types() const { return types_.data(); }
    const int* formats() const { return formats_.data(); }
    const int* lengths() const { return lengths_.data(); }
    // Pointers into values_, made once the parameters are complete.
    std::vector<const char*> pointers() const {
        std::vector<const char*> out;
        for (const auto& v : values_) out.push_back(v.data());
        return out;
    }

private:
    Params& add(Oid type, std::string value, int format) {
        types_.push_back(type);
        formats_.push_back(format);
        lengths_.push_back(static_cast<int>(value.size()));
        values_.push_back(std::move(value));
        return *this;
    }

    std::vector<Oid> types_;
    std::vector<int> formats_;
    std::vector<int> lengths_;
    std::vector<std::string> values_;
};

// The rows of one answer. A value of the wrong size or past its bound
// marks the answer damaged; the caller checks `damaged()` after reading.
class Rows {
public:
    explicit Rows(PGresult* result) : result_(result) {}
    ~Rows() { PQclear(result_); }
    Rows(Rows&& other) noexcept : result_(std::exchange(other.result_, nullptr)), damaged_(other.damaged_) {}
    Rows& operator=(Rows&&) = delete;

    PGresult* result() const { return result_; }
    int count() const { return PQntuples(result_); }
    // Rows a command touched (DELETE, UPDATE, INSERT).
    int64_t affected() const {
        const char* n = PQcmdTuples(result_);
        int64_t value = 0;
        for (; n != nullptr && *n >= '0' && *n <= '9'; ++n) value = value * 10 + (*n - '0');
        return value;
    }

    std::string text(int row, int column, size_t most) {
        const auto size = static_cast<size_t>(PQgetlength(result_, row, column));
        if (PQgetisnull(result_, row, column) || size > most) {
            damaged_ = true;
            return {};
        }
        return std::string(PQgetvalue(result_, row, column), size);
    }
    std::string digest(int row, int column) {
        std::string value = text(row, column, kDigestBytes);
        if (value.size() != kDigestBytes) damaged_ = true;
        return value;
    }
    int64_t integer(int row, int column) {
        if (PQgetisnull(result_, row, column) || PQgetlength(result_, row, column) != 8) {
            damaged_ = true;
            return 0;
        }
        uint64_t big = 0;
        std::memcpy(&big, PQgetvalue(result_, row, column), sizeof big);
        return static_cast<int64_t>(be64toh(big));
    }
    bool damaged() const { return damaged_; }

private:
    PGresult* result_;
    bool damaged_ = false;
};

std::string oneLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    for (char& c : text) {
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    return text;
}

// What of a URL an error may name: host, port and database.
struct Target {
    std::string where;     // "HOST:PORT/DATABASE"
    std::string password;  // kept only to keep it out of error texts
};

// Reads the URL with libpq's own parser, whose messages are not passed on:
// they can quote a malformed password.
Result<Target> parseTarget(const std::string& url) {
    char* message = nullptr;
    PQconninfoOption* options = PQconninfoParse(url.c_str(), &message);
    if (message != nullptr) PQfreemem(message);
    if (options == nullptr)
        return fail(Error("The PostgreSQL URL is not valid (postgresql://[USER@]HOST[:PORT]/DATABASE[?OPTIONS])"));
    std::string host, port, database;
    Target target;
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        if (o->val == nullptr) continue;
        const std::string key = o->keyword;
        if (key == "host" || key == "hostaddr") {
            if (host.empty()) host = o->val;
        } else if (key == "port") {
            port = o->val;
        } else if (key == "dbname") {
            database = o->val;
        } else if (key == "password") {
            target.password = o->val;
        }
    }
    PQconninfoFree(options);
    // libpq's defaults: the local socket, port 5432.
    target.where = (host.empty() ? std::string("(local socket)") : host) + ":" +
                   (port.empty() ? std::string("5432") : port) + "/" + database;
    return target;
}

// Readers of a row's columns.
template <class Row>
Row idAndName(Rows& r, int i) {
    return Row{r.text(i, 0, kMaxID), r.text(i, 1, kMaxName)};
}
std::string idColumn(Rows& r, int i) { return r.text(i, 0, kMaxID); }

class PostgresStore final : public Store {
public:
    PostgresStore(std::string url, Target target) : url_(std::move(url)), target_(std::move(target)) {}
    ~PostgresStore() override {
        for (auto& slot : pool_) PQfinish(slot.conn);
    }

    Status migrate();

    Status addSetupKey(const std::string& keyDigest, int64_t now) override;
    Result<bool> setupKeyExists(const std::string& keyDigest) override;
    Status addDevice(const std::string& id, const std::string& tokenDigest, const std::string& name,
                     int64_t now) override;
    Result<std::optional<DeviceRow>> deviceByToken(const std::string& tokenDigest) override;
    Result<std::optional<DeviceRow>> device(const std::string& id) override;
    Result<bool> removeDevice(const std::string& id) override;
    Status setRoutes(const std::string& deviceID, const std::string& addresses, const std::string& port,
                     int64_t now) override;
    Status addInvitation(const std::string& tokenDigest, const std::string& deviceID, int64_t expiresAt) override;
    Result<Redeemed> redeem(const std::string& invitationDigest, const std::string& deviceID,
                            const std::string& phoneTokenDigest, const NewPhone& fresh, const std::string& pairingID,
                            int64_t now) override;
    Result<std::vector<PeerRow>> peers(const std::string& deviceID) override;
    Result<std::optional<std::string>> removePairing(const std::string& deviceID,
                                                     const std::string& pairingID) override;
    Status touchPairing(const std::string& pairingID, int64_t now) override;
    Result<std::optional<PhoneRow>> phoneByToken(const std::string& tokenDigest) override;
    Result<std::vector<ComputerRow>> computers(const std::string& phoneID) override;
    Result<std::optional<std::string>> pairingOf(const std::string& phoneID, const std::string& deviceID) override;
    Result<std::optional<std::string>> pairingDevice(const std::string& phoneID,
                                                     const std::string& pairingID) override;
    Result<AddJobResult> addJob(const JobRow& job, int64_t now, int64_t maxUnfinished) override;
    Result<std::optional<JobRow>> job(const std::string& id) override;
    Status jobDialled(const std::string& id, int64_t now) override;
    Status jobLeft(const std::string& id, bool ended, int64_t now) override;
    Result<int64_t> pruneJobs(int64_t endedBefore, int64_t unusedBefore,
                              const std::vector<std::string>& live) override;
    Result<int64_t> usage(const std::string& deviceID, const std::string& month) override;
    Status addUsage(const std::string& deviceID, const std::string& month, int64_t bytes) override;

    // One connection of the pool, held for one call.
    class Session {
    public:
        // A statement on this connection; no retry (inside a transaction,
        // or not safe to repeat).
        Result<Rows> exec(const char* what, const char* sql, const Params& params = {});
        // Statements without parameters, several at once (a migration).
        Status script(const char* what, const char* sql);
        // In a transaction: end it with ROLLBACK, though the work's answer
        // stands (a refusal that must leave everything as it was).
        void rollBack() { rollBack_ = true; }

    private:
        friend class PostgresStore;
        Session(PostgresStore& store, PGconn* conn) : store_(store), conn_(conn) {}
        Status check(const char* what, PGresult* result);

        PostgresStore& store_;
        PGconn* conn_;
        std::string state_;  // SQLSTATE of the last failure
        bool rollBack_ = false;
    };

private:
    struct Slot {
        std::mutex mutex;
        PGconn* conn = nullptr;
    };

    // A free connection if there is one, else waits for one in turn.
    std::unique_lock<std::mutex> lease(Slot*& slot);
    // The slot's connection, ready for a call: connected, or connected
    // again when the server had dropped it, and outside any transaction.
    Result<PGconn*> ready(Slot& slot);

    // One statement. `repeatable`: safe to run again when the connection
    // was lost under it (reads, and writes that set values).
    Result<Rows> run(const char* what, const char* sql, const Params& params, bool repeatable);
    Status write(const char* what, const char* sql, const Params& params, bool repeatable) {
        auto rows = run(what, sql, params, repeatable);
        if (!rows) return fail(std::move(rows.error()));
        return {};
    }
    // The first row, read by `read(rows, 0)`, or nothing when there is none.
    template <class Read>
    auto first(const char* what, const char* sql, const Params& params, Read read, bool repeatable = true)
        -> Result<std::optional<decltype(read(std::declval<Rows&>(), 0))>> {
        using Row = decltype(read(std::declval<Rows&>(), 0));
        auto rows = run(what, sql, params, repeatable);
        if (!rows) return fail(std::move(rows.error()));
        if (rows->count() == 0) return std::optional<Row>();
        Row row = read(*rows, 0);
        if (rows->damaged()) return fail(damaged(what));
        return std::optional<Row>(std::move(row));
    }
    // Every row, each read by `read(rows, i)`.
    template <class Read>
    auto all(const char* what, const char* sql, const Params& params, Read read)
        -> Result<std::vector<decltype(read(std::declval<Rows&>(), 0))>> {
        using Row = decltype(read(std::declval<Rows&>(), 0));
        auto rows = run(what, sql, params, true);
        if (!rows) return fail(std::move(rows.error()));
        std::vector<Row> out;
        for (int i = 0; i < rows->count(); ++i) out.push_back(read(*rows, i));
        if (rows->damaged()) return fail(damaged(what));
        return out;
    }
    // `work` between BEGIN and COMMIT, on one connection, rolled back on an
    // error. Run again (a few times) when PostgreSQL chose it as the loser
    // of a deadlock or serialization conflict, which rolled it all back.
    template <class T>
    Result<T> transaction(const char* what, const std::function<Result<T>(Session&)>& work);

    Error failure(const std::string& what, const std::string& detail) const;
    Error damaged(const std::string& what) const {
        return failure(what, "a stored value is not what the service writes (too long, or of the wrong size)");
    }
    Error statementError(const char* what, PGresult* result, PGconn* conn) const;

    std::string url_;
    Target target_;
    std::array<Slot, kPoolSize> pool_;
    std::atomic<size_t> next_{0};
};

Error PostgresStore::failure(const std::string& what, const std::string& detail) const {
    std::string text = "service store: PostgreSQL at " + target_.where + ": " + what;
    if (!detail.empty()) text += ": " + detail;
    // The server's and libpq's texts never hold the password; make sure.
    if (!target_.password.empty()) {
        for (size_t at = text.find(target_.password); at != std::string::npos; at = text.find(target_.password, at))
            text.replace(at, target_.password.size(), "(password)");
    }
    return Error(text);
}

Error PostgresStore::statementError(const char* what, PGresult* result, PGconn* conn) const {
    // The primary message only: a DETAIL can quote the row's values.
    const char* primary = result != nullptr ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    return failure(what, oneLine(primary != nullptr ? primary : PQerrorMessage(conn)));
}

std::unique_lock<std::mutex> PostgresStore::lease(Slot*& slot) {
    const size_t start = next_.fetch_add(1, std::memory_order_relaxed);
    for (size_t i = 0; i < kPoolSize; ++i) {
        Slot& candidate = pool_[(start + i) % kPoolSize];
        std::unique_lock lock(candidate.mutex, std::try_to_lock);
        if (lock.owns_lock()) {
            slot = &candidate;
            return lock;
        }
    }
    slot = &pool_[start % kPoolSize];
    return std::unique_lock(slot->mutex);
}

// Whether an idle connection is still the server's. One that the server
// ended (a restart, an administrator) has its last message and then the end
// of the stream waiting: reading what is there, without sending anything,
// finds both (the message takes one read, the end the next).
bool alive(PGconn* conn) {
    for (int i = 0; i < 3; ++i) {
        if (PQstatus(conn) != CONNECTION_OK || PQconsumeInput(conn) == 0) return false;
        // Takes in what arrived unasked (notices, the server's farewell).
        if (PQisBusy(conn) != 0) return false;
    }
    return PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_IDLE;
}

// The server's notices ("already exists, skipping", a farewell) are not
// for the service's output; errors reach the caller as values.
void ignoreNotice(void*, const char*) {}

Result<PGconn*> PostgresStore::ready(Slot& slot) {
    if (slot.conn != nullptr && alive(slot.conn)) return slot.conn;
    PQfinish(slot.conn);
    slot.conn = nullptr;
    // The URL's own settings win over these defaults.
    const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* values[] = {"10", "fenn-service", url_.c_str(), nullptr};
    PGconn* conn = PQconnectdbParams(keys, values, 1);
    if (conn == nullptr) return fail(failure("could not connect", "out of memory"));
    if (PQstatus(conn) != CONNECTION_OK) {
        Error err = failure("could not connect", oneLine(PQerrorMessage(conn)));
        PQfinish(conn);
        return fail(err);
    }
    PQsetNoticeProcessor(conn, ignoreNotice, nullptr);
    slot.conn = conn;
    return conn;
}

Status PostgresStore::Session::check(const char* what, PGresult* result) {
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return {};
    const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    state_ = state != nullptr ? state : "";
    return fail(store_.statementError(what, result, conn_));
}

Result<Rows> PostgresStore::Session::exec(const char* what, const char* sql, const Params& params) {
    const auto values = params.pointers();
    Rows rows(PQexecParams(conn_, sql, params.count(), params.types(), values.data(), params.lengths(),
                           params.formats(), 1));
    if (auto ok = check(what, rows.result()); !ok) return fail(std::move(ok.error()));
    return rows;
}

Status PostgresStore::Session::script(const char* what, const char* sql) {
    Rows rows(PQexec(conn_, sql));
    return check(what, rows.result());
}

Result<Rows> PostgresStore::run(const char* what, const char* sql, const Params& params, bool repeatable) {
    Slot* slot = nullptr;
    auto lock = lease(slot);
    for (int attempt = 0;; ++attempt) {
        auto conn = ready(*slot);
        if (!conn) return fail(std::move(conn.error()));
        Session session(*this, *conn);
        auto rows = session.exec(what, sql, params);
        if (rows || attempt > 0 || !repeatable || PQstatus(*conn) != CONNECTION_BAD) return rows;
    }
}

template <class T>
Result<T> PostgresStore::transaction(const char* what, const std::function<Result<T>(Session&)>& work) {
    Slot* slot = nullptr;
    auto lock = lease(slot);
    for (int attempt = 0;; ++attempt) {
        auto conn = ready(*slot);
        if (!conn) return fail(std::move(conn.error()));
        Session session(*this, *conn);
        if (auto begun = session.exec(what, "BEGIN"); !begun) {
            // Nothing was done yet: a connection lost here is tried again.
            if (attempt == 0 && PQstatus(*conn) == CONNECTION_BAD) continue;
            return fail(std::move(begun.error()));
        }
        auto out = work(session);
        if (out && !session.rollBack_) {
            auto committed = session.exec("commit", "COMMIT");
            if (committed) return out;
            out = fail(std::move(committed.error()));
        }
        if (PQstatus(*conn) == CONNECTION_OK && PQtransactionStatus(*conn) != PQTRANS_IDLE) {
            Rows rolledBack(PQexec(*conn, "ROLLBACK"));
        }
        // PostgreSQL rolled back the loser of a deadlock or of a
        // serialization conflict: all of it, so it can run again.
        const bool conflict = session.state_ == "40001" || session.state_ == "40P01";
        if (!out && conflict && attempt < 3) continue;
        return out;
    }
}

Status PostgresStore::migrate() {
    const int newest = kMigrations.back().version;
    for (const Migration& step : kMigrations) {
        auto applied = transaction<bool>("migrate", [&](Session& s) -> Result<bool> {
            // Nodes that start together wait here for one another.
            Params lock;
            lock.integer(kLockSpace).integer(kMigrationLock);
            if (auto ok = s.exec("migrate", "SELECT pg_advisory_xact_lock($1::int, $2::int)", lock); !ok)
                return fail(std::move(ok.error()));
            if (auto ok = s.exec("migrate",
                                 "CREATE TABLE IF NOT EXISTS schema_migrations ("
                                 "version INTEGER PRIMARY KEY, applied_at BIGINT NOT NULL)");
                !ok)
                return fail(std::move(ok.error()));
            auto have = s.exec("migrate", "SELECT COALESCE(MAX(version), 0)::bigint FROM schema_migrations");
            if (!have) return fail(std::move(have.error()));
            const int64_t version = have->integer(0, 0);
            if (have->damaged()) return fail(damaged("migrate"));
            if (version > newest)
                return fail(failure("migrate", "the database's schema (version " + std::to_string(version) +
                                                   ") is newer than this fenn-service knows (" +
                                                   std::to_string(newest) + ")"));
            if (version >= step.version) return false;
            if (auto ok = s.script("migrate", step.sql); !ok) return fail(std::move(ok.error()));
            Params record;
            record.integer(step.version);
            if (auto ok = s.exec("migrate",
                                 "INSERT INTO schema_migrations (version, applied_at) "
                                 "VALUES ($1::int, (extract(epoch from now()) * 1000)::bigint)",
                                 record);
                !ok)
                return fail(std::move(ok.error()));
            return true;
        });
        if (!applied) return fail(std::move(applied.error()));
    }
    return {};
}

Status PostgresStore::addSetupKey(const std::string& keyDigest, int64_t now) {
    Params p;
    p.bytes(keyDigest).integer(now);
    return write("add setup key", "INSERT INTO setup_keys (digest, created_at) VALUES ($1, $2)", p, false);
}

Result<bool> PostgresStore::setupKeyExists(const std::string& keyDigest) {
    Params p;
    p.bytes(keyDigest);
    auto rows = run("setup key", "SELECT 1 FROM setup_keys WHERE digest = $1", p, true);
    if (!rows) return fail(std::move(rows.error()));
    return rows->count() > 0;
}

Status PostgresStore::addDevice(const std::string& id, const std::string& tokenDigest, const std::string& name,
                                int64_t now) {
    Params p;
    p.text(id).bytes(tokenDigest).text(name).integer(now);
    return write("add device", "INSERT INTO devices (id, token_digest, name, created_at) VALUES ($1, $2, $3, $4)", p,
                 false);
}

Result<std::optional<DeviceRow>> PostgresStore::device(const std::string& id) {
    Params p;
    p.text(id);
    return first("device", "SELECT id, name FROM devices WHERE id = $1", p, idAndName<DeviceRow>);
}

Result<std::optional<DeviceRow>> PostgresStore::deviceByToken(const std::string& tokenDigest) {
    Params p;
    p.bytes(tokenDigest);
    return first("device", "SELECT id, name FROM devices WHERE token_digest = $1", p, idAndName<DeviceRow>);
}

Result<bool> PostgresStore::removeDevice(const std::string& id) {
    Params p;
    p.text(id);
    auto rows = run("remove device", "DELETE FROM devices WHERE id = $1", p, false);
    if (!rows) return fail(std::move(rows.error()));
    return rows->affected() > 0;
}

Status PostgresStore::setRoutes(const std::string& deviceID, const std::string& addresses, const std::string& port,
                                int64_t now) {
    Params p;
    p.text(addresses).text(port).integer(now).text(deviceID);
    return write("routes", "UPDATE devices SET route_addresses = $1, route_port = $2, routes_at = $3 WHERE id = $4", p,
                 true);
}

Status PostgresStore::addInvitation(const std::string& tokenDigest, const std::string& deviceID, int64_t expiresAt) {
    // Spent and expired invitations are of no use to anyone; keep the
    // table small, in the same statement.
    Params p;
    p.text(deviceID).integer(expiresAt - 600000).bytes(tokenDigest).integer(expiresAt);
    return write("add invitation",
                 "WITH pruned AS (DELETE FROM invitations WHERE device_id = $1 AND (used OR expires_at <= $2)) "
                 "INSERT INTO invitations (digest, device_id, expires_at) VALUES ($3, $1, $4)",
                 p, false);
}

Result<Redeemed> PostgresStore::redeem(const std::string& invitationDigest, const std::string& deviceID,
                                       const std::string& phoneTokenDigest, const NewPhone& fresh,
                                       const std::string& pairingID, int64_t now) {
    // An invitation that is not redeemed leaves everything as it was: the
    // transaction is rolled back, the invitation unspent.
    return transaction<Redeemed>("redeem", [&](Session& s) -> Result<Redeemed> {
        Redeemed r;
        // Spent here, under the row's lock: of two nodes redeeming it at
        // once, the second finds it spent once the first commits.
        Params spend;
        spend.bytes(invitationDigest).text(deviceID).integer(now);
        auto spent = s.exec("spend invitation",
                            "UPDATE invitations i SET used = TRUE FROM devices d "
                            "WHERE d.id = i.device_id AND i.digest = $1 AND i.device_id = $2 "
                            "AND NOT i.used AND i.expires_at > $3 RETURNING d.name",
                            spend);
        if (!spent) return fail(std::move(spent.error()));
        if (spent->count() == 0) {
            r.result = RedeemResult::InvalidInvitation;
            s.rollBack();
            return r;
        }
        r.deviceName = spent->text(0, 0, kMaxName);
        if (spent->damaged()) return fail(damaged("redeem"));

        if (!phoneTokenDigest.empty()) {
            Params token;
            token.bytes(phoneTokenDigest);
            auto phone = s.exec("phone", "SELECT id FROM phones WHERE token_digest = $1", token);
            if (!phone) return fail(std::move(phone.error()));
            if (phone->count() == 0) {
                r.result = RedeemResult::UnknownPhone;
                s.rollBack();
                return r;
            }
            r.phoneID = phone->text(0, 0, kMaxID);
            if (phone->damaged()) return fail(damaged("redeem"));
        } else {
            Params add;
            add.text(fresh.id).bytes(fresh.tokenDigest).text(fresh.name).text(fresh.platform).text(fresh.appVersion)
                .integer(now);
            auto added = s.exec("add phone",
                                "INSERT INTO phones (id, token_digest, name, platform, app_version, created_at) "
                                "VALUES ($1, $2, $3, $4, $5, $6)",
                                add);
            if (!added) return fail(std::move(added.error()));
            r.phoneID = fresh.id;
            r.newPhone = true;
        }

        // Pairing again with the same computer keeps the existing pairing.
        Params pairing;
        pairing.text(pairingID).text(deviceID).text(r.phoneID).integer(now);
        auto inserted = s.exec("add pairing",
                               "INSERT INTO pairings (id, device_id, phone_id, created_at) VALUES ($1, $2, $3, $4) "
                               "ON CONFLICT (device_id, phone_id) DO NOTHING RETURNING id",
                               pairing);
        if (!inserted) return fail(std::move(inserted.error()));
        if (inserted->count() > 0) {
            r.pairingID = pairingID;
        } else {
            Params which;
            which.text(deviceID).text(r.phoneID);
            auto existing = s.exec("pairing", "SELECT id FROM pairings WHERE device_id = $1 AND phone_id = $2", which);
            if (!existing) return fail(std::move(existing.error()));
            if (existing->count() == 0) return fail(failure("pairing", "the pairing went while it was read"));
            r.pairingID = existing->text(0, 0, kMaxID);
            if (existing->damaged())
                return fail(damaged("redeem"));
        }
        r.result = RedeemResult::Paired;
        return r;
    });
}


Result<std::vector<PeerRow>> PostgresStore::peers(const std::string& deviceID) {
    Params p;
    p.text(deviceID);
    return all("peers",
               "SELECT p.id, p.phone_id, f.name, f.platform, f.app_version, p.created_at, p.last_connected_at "
               "FROM pairings p JOIN phones f ON f.id = p.phone_id WHERE p.device_id = $1 "
               "ORDER BY p.created_at, p.id",
               p, [](Rows& r, int i) {
                   return PeerRow{r.text(i, 0, kMaxID),   r.text(i, 1, kMaxID), r.text(i, 2, kMaxName),
                                  r.text(i, 3, kMaxName), r.text(i, 4, kMaxName), r.integer(i, 5),
                                  r.integer(i, 6)};
               });
}

Result<std::optional<std::string>> PostgresStore::removePairing(const std::string& deviceID,
                                                                const std::string& pairingID) {
    Params p;
    p.text(pairingID).text(deviceID);
    // One statement that says what it removed: of two nodes removing it at
    // once, one hears of the phone.
    return first("remove pairing", "DELETE FROM pairings WHERE id = $1 AND device_id = $2 RETURNING phone_id", p,
                 idColumn, false);
}

Status PostgresStore::touchPairing(const std::string& pairingID, int64_t now) {
    Params p;
    p.integer(now).text(pairingID);
    return write("pairing", "UPDATE pairings SET last_connected_at = $1 WHERE id = $2", p, true);
}

Result<std::optional<PhoneRow>> PostgresStore::phoneByToken(const std::string& tokenDigest) {
    Params p;
    p.bytes(tokenDigest);
    return first("phone", "SELECT id, name FROM phones WHERE token_digest = $1", p, idAndName<PhoneRow>);
}

Result<std::vector<ComputerRow>> PostgresStore::computers(const std::string& phoneID) {
    Params p;
    p.text(phoneID);
    return all("computers",
               "SELECT p.id, d.id, d.name FROM pairings p JOIN devices d ON d.id = p.device_id "
               "WHERE p.phone_id = $1 ORDER BY p.created_at, p.id",
               p, [](Rows& r, int i) {
                   return ComputerRow{r.text(i, 0, kMaxID), r.text(i, 1, kMaxID), r.text(i, 2, kMaxName)};
               });
}

Result<std::optional<std::string>> PostgresStore::pairingOf(const std::string& phoneID, const std::string& deviceID) {
    Params p;
    p.text(phoneID).text(deviceID);
    return first("pairing", "SELECT id FROM pairings WHERE phone_id = $1 AND device_id = $2", p, idColumn);
}

Result<std::optional<std::string>> PostgresStore::pairingDevice(const std::string& phoneID,
                                                                const std::string& pairingID) {
    Params p;
    p.text(phoneID).text(pairingID);
    return first("pairing", "SELECT device_id FROM pairings WHERE phone_id = $1 AND id = $2", p, idColumn);
}

Result<AddJobResult> PostgresStore::addJob(const JobRow& job, int64_t now, int64_t maxUnfinished) {
    return transaction<AddJobResult>("add job", [&](Session& s) -> Result<AddJobResult> {
        // The count and the insert must not interleave with another node's
        // for the same phone or computers: one lock each, taken in one
        // order (sorted) so that two jobs never wait on each other.
        Params keys;
        keys.text(job.phoneID).text(job.source).text(job.destination);
        if (auto ok = s.exec("add job",
                             "SELECT pg_advisory_xact_lock(k) FROM (SELECT DISTINCT hashtextextended(v, 0) AS k "
                             "FROM unnest(ARRAY[$1, $2, $3]) AS v ORDER BY k) AS keys",
                             keys);
            !ok)
            return fail(std::move(ok.error()));
        // A computer's jobs as source and as destination count apart, as
        // in the SQLite store.
        Params ids;
        ids.text(job.phoneID).text(job.source).text(job.destination);
        auto counts = s.exec("count jobs",
                             "SELECT (SELECT COUNT(*) FROM jobs WHERE phone_id = $1 AND ended_at = 0), "
                             "(SELECT COUNT(*) FROM jobs WHERE source_device = $2 AND ended_at = 0) + "
                             "(SELECT COUNT(*) FROM jobs WHERE destination_device = $2 AND ended_at = 0), "
                             "(SELECT COUNT(*) FROM jobs WHERE source_device = $3 AND ended_at = 0) + "
                             "(SELECT COUNT(*) FROM jobs WHERE destination_device = $3 AND ended_at = 0)",
                             ids);
        if (!counts) return fail(std::move(counts.error()));
        const int64_t phone = counts->integer(0, 0), source = counts->integer(0, 1),
                      destination = counts->integer(0, 2);
        if (counts->damaged()) return fail(damaged("count jobs"));
        if (phone >= maxUnfinished) return AddJobResult::PhoneFull;
        if (source >= maxUnfinished || destination >= maxUnfinished) return AddJobResult::ComputerFull;
        Params row;
        row.text(job.id).text(job.phoneID).text(job.source).text(job.destination).bytes(job.ticketDigest).integer(now);
        if (auto ok = s.exec("add job",
                             "INSERT INTO jobs (id, phone_id, source_device, destination_device, ticket_digest, "
                             "created_at, used_at) VALUES ($1, $2, $3, $4, $5, $6, $6)",
                             row);
            !ok)
            return fail(std::move(ok.error()));
        return AddJobResult::Added;
    });
}


Result<std::optional<JobRow>> PostgresStore::job(const std::string& id) {
    Params p;
    p.text(id);
    return first("job",
                 "SELECT id, phone_id, source_device, destination_device, ticket_digest FROM jobs WHERE id = $1", p,
                 [](Rows& r, int i) {
                     return JobRow{r.text(i, 0, kMaxID), r.text(i, 1, kMaxID), r.text(i, 2, kMaxID),
                                   r.text(i, 3, kMaxID), r.digest(i, 4)};
                 });
}

Status PostgresStore::jobDialled(const std::string& id, int64_t now) {
    Params p;
    p.integer(now).text(id);
    return write("use job", "UPDATE jobs SET used_at = $1, ended_at = 0 WHERE id = $2", p, true);
}

Status PostgresStore::jobLeft(const std::string& id, bool ended, int64_t now) {
    Params p;
    p.integer(now).boolean(ended).text(id);
    return write("leave job",
                 "UPDATE jobs SET used_at = $1, ended_at = CASE WHEN $2 AND ended_at = 0 THEN $1 ELSE ended_at END "
                 "WHERE id = $3",
                 p, true);
}

Result<int64_t> PostgresStore::pruneJobs(int64_t endedBefore, int64_t unusedBefore,
                                         const std::vector<std::string>& live) {
    Params p;
    p.integer(endedBefore).integer(unusedBefore).textArray(live);
    auto rows = run("prune jobs",
                    "DELETE FROM jobs WHERE ((ended_at > 0 AND ended_at <= $1) OR used_at <= $2) "
                    "AND NOT (id = ANY ($3))",
                    p, true);
    if (!rows) return fail(std::move(rows.error()));
    return rows->affected();
}

Result<int64_t> PostgresStore::usage(const std::string& deviceID, const std::string& month) {
    Params p;
    p.text(deviceID).text(month);
    auto bytes = first("usage", "SELECT bytes FROM usage WHERE device_id = $1 AND month = $2", p,
                       [](Rows& r, int i) { return r.integer(i, 0); });
    if (!bytes) return fail(std::move(bytes.error()));
    return bytes->value_or(0);
}

Status PostgresStore::addUsage(const std::string& deviceID, const std::string& month, int64_t bytes) {
    Params p;
    p.text(deviceID).text(month).integer(bytes);
    return write("usage",
                 "INSERT INTO usage (device_id, month, bytes) VALUES ($1, $2, $3) "
                 "ON CONFLICT (device_id, month) DO UPDATE SET bytes = usage.bytes + EXCLUDED.bytes",
                 p, false);
}

}  // namespace

Result<std::unique_ptr<Store>> openPostgresStore(const std::string& url) {
    auto target = parseTarget(url);
    if (!target) return fail(std::move(target.error()));
    auto store = std::make_unique<PostgresStore>(url, std::move(*target));
    if (auto ok = store->migrate(); !ok) return fail(std::move(ok.error()));
    return std::unique_ptr<Store>(std::move(store));
}

}  // namespace fenn::service
