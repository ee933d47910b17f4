#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "store.hpp"

namespace fenn::service {
namespace {

// Every CREATE is skipped when the table exists, so a column added here reaches only new
// databases; older ones need an ALTER TABLE such as kJobColumns. Deleting a device or phone
// cascades to the rows that reference it. The usage table has no foreign key, so its counts
// outlive the device. In jobs, ended_at = 0 means the job is unfinished.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS setup_keys (
  digest BLOB PRIMARY KEY,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS devices (
  id TEXT PRIMARY KEY,
  token_digest BLOB NOT NULL UNIQUE,
  name TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  route_addresses TEXT NOT NULL DEFAULT '',
  route_port TEXT NOT NULL DEFAULT '',
  routes_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS invitations (
  digest BLOB PRIMARY KEY,
  device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL,
  used INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS phones (
  id TEXT PRIMARY KEY,
  token_digest BLOB NOT NULL UNIQUE,
  name TEXT NOT NULL,
  platform TEXT NOT NULL,
  app_version TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS pairings (
  id TEXT PRIMARY KEY,
  device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  phone_id TEXT NOT NULL REFERENCES phones(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  last_connected_at INTEGER NOT NULL DEFAULT 0,
  UNIQUE (device_id, phone_id)
);
CREATE TABLE IF NOT EXISTS jobs (
  id TEXT PRIMARY KEY,
  phone_id TEXT NOT NULL REFERENCES phones(id) ON DELETE CASCADE,
  source_device TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  destination_device TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  ticket_digest BLOB NOT NULL,
  created_at INTEGER NOT NULL,
  used_at INTEGER NOT NULL DEFAULT 0,
  ended_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS usage (
  device_id TEXT NOT NULL,
  month TEXT NOT NULL,
  bytes INTEGER NOT NULL,
  PRIMARY KEY (device_id, month)
);
)sql";

// Stores made before jobs were pruned lack the columns that pruning reads.
constexpr const char* kJobColumns = R"sql(
ALTER TABLE jobs ADD COLUMN used_at INTEGER NOT NULL DEFAULT 0;
ALTER TABLE jobs ADD COLUMN ended_at INTEGER NOT NULL DEFAULT 0;
UPDATE jobs SET used_at = created_at;
)sql";

// Kept apart from kSchema because these name used_at and ended_at, which an older jobs table gains
// only after kJobColumns has run. Creating them earlier would fail on such a table.
constexpr const char* kJobIndexes = R"sql(
CREATE INDEX IF NOT EXISTS jobs_by_phone ON jobs (phone_id, ended_at);
CREATE INDEX IF NOT EXISTS jobs_by_source ON jobs (source_device, ended_at);
CREATE INDEX IF NOT EXISTS jobs_by_destination ON jobs (destination_device, ended_at);
CREATE INDEX IF NOT EXISTS jobs_by_end ON jobs (ended_at);
CREATE INDEX IF NOT EXISTS jobs_by_use ON jobs (used_at);
)sql";

// Reads the connection's latest error, so call it before any other SQLite call on that connection
// can replace the message. A null handle is what sqlite3_open_v2 leaves when it can't allocate
// one, hence the fixed text.
Error dbError(sqlite3* db, const std::string& what) {
    return Error("service store: " + what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

// One prepared statement with its parameters bound by position.
class Statement {
public:
    // A failed prepare isn't reported here: stmt_ stays null, step() then gives SQLITE_ERROR, and
    // the caller reports it along with execution errors.
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return stmt_ != nullptr; }

    // The bind calls must follow the order of the placeholders, since each one takes the next
    // position; SQLite counts parameters from 1, so bound_ is raised before use. SQLITE_TRANSIENT
    // makes SQLite copy the bytes, so a temporary string may be passed.
    Statement& text(const std::string& value) {
        sqlite3_bind_text(stmt_, ++bound_, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& blob(const std::string& value) {
        sqlite3_bind_blob(stmt_, ++bound_, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& integer(int64_t value) {
        sqlite3_bind_int64(stmt_, ++bound_, value);
        return *this;
    }

    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return stmt_ == nullptr ? SQLITE_ERROR : sqlite3_step(stmt_); }

    // The text must be fetched before its length, because sqlite3_column_text may convert the
    // value and sqlite3_column_bytes then gives the size of the converted form. SQL NULL becomes
    // an empty string, and passing the length keeps embedded zero bytes. Columns count from 0,
    // unlike parameters.
    std::string columnText(int i) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
    }
    // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both come back
    // as an empty string.
    std::string columnBlob(int i) const {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
        return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
    }
    int64_t columnInt(int i) const { return sqlite3_column_int64(stmt_, i); }

    // Ready to run again with new parameters.
    void reset() {
        // sqlite3_reset keeps the old bindings, so they are cleared separately, and the position
        // goes back to 0 so that the next bind fills the first placeholder again.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        bound_ = 0;
    }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    int bound_ = 0;
};

// Runs a statement that returns no rows.
Status run(sqlite3* db, Statement& st, const std::string& what) {
    // Only SQLITE_DONE counts as success, so a statement that yields a row fails here too. An
    // UPDATE or DELETE that matches nothing still succeeds; a caller that cares must check
    // sqlite3_changes.
    if (!st.ok() || st.step() != SQLITE_DONE) return fail(dbError(db, what));
    return {};
}

// A transaction rolled back unless committed.
class Transaction {
public:
    explicit Transaction(sqlite3* db) : db_(db) {
        // IMMEDIATE takes the write lock at the start. A plain BEGIN would take it at the first
        // write, after the reads, where another connection could have changed the data or hold the
        // lock.
        ok_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~Transaction() {
        // Nothing is rolled back if BEGIN failed. After a failed COMMIT done_ is still false, so
        // the rollback runs then as well.
        if (ok_ && !done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    bool ok() const { return ok_; }
    bool commit() {
        done_ = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
        return done_;
    }

private:
    sqlite3* db_;
    bool ok_ = false;
    bool done_ = false;
};


// One connection behind a mutex: the calls are short, and SQLite takes one
// writer at a time anyway.
class SqliteStore final : public Store {
public:
    explicit SqliteStore(sqlite3* db) : db_(db) {}
    ~SqliteStore() override;

    // Takes no lock; openSqliteStore calls it before the store is shared with anyone else.
    Status exec(const char* sql);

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

private:
    // Not recursive: a method that holds it must not call another locking method of this class, or
    // the thread would block on itself.
    std::mutex mutex_;
    // Owned by the store and closed in its destructor.
    sqlite3* db_;
};

}  // namespace

Result<std::unique_ptr<Store>> openSqliteStore(const std::string& directory) {
    // Creates just the last path component, so the parent must exist. The 0700 mode applies only
    // to a directory made here; an existing one keeps its permissions.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(Error::wrap("Could not create the data directory " + directory, Error::fromErrno(errno)));
    // EEXIST is also what mkdir gives when the name belongs to a regular file, so the type is
    // checked separately.
    struct stat st;
    if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(Error("The data directory " + directory + " is not a directory"));
    const std::string path = directory + "/fenn-service.db";
    sqlite3* db = nullptr;
    // FULLMUTEX makes SQLite serialise use of the connection itself, and NOFOLLOW makes the open
    // fail when the database path is a symbolic link.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        // A failed open usually still yields a handle that holds the message and must be closed,
        // so the error is built before the close.
        Error err = dbError(db, "open " + path);
        sqlite3_close(db);
        return fail(err);
    }
    ::chmod(path.c_str(), 0600);
    // From here the store owns the handle, so each early return below closes it through the
    // destructor.
    auto store = std::make_unique<SqliteStore>(db);
    sqlite3_busy_timeout(db, 5000);
    // Foreign keys are a per-connection setting that SQLite normally leaves off, and without it
    // the ON DELETE CASCADE clauses would do nothing. With WAL, synchronous=NORMAL may lose the
    // latest commits on a power cut but keeps the database consistent.
    for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON", kSchema}) {
        if (auto ok = store->exec(sql); !ok) return fail(ok.error());
    }
    {
        // The presence of used_at stands for the whole of kJobColumns. COUNT yields one row even
        // when nothing matches, so any other step result is an error.
        Statement has(db, "SELECT COUNT(*) FROM pragma_table_info('jobs') WHERE name = 'used_at'");
        if (has.step() != SQLITE_ROW) return fail(dbError(db, "read the schema"));
        if (has.columnInt(0) == 0) {
            // The three statements must land together: if only the first ALTER were kept, the next
            // start would find used_at and skip the rest. The UPDATE matters as well, since rows
            // left with used_at = 0 would look long unused to pruneJobs.
            Transaction tx(db);
            if (!tx.ok()) return fail(dbError(db, "begin"));
            if (auto ok = store->exec(kJobColumns); !ok) return fail(ok.error());
            if (!tx.commit()) return fail(dbError(db, "commit"));
        }
    }
    if (auto ok = store->exec(kJobIndexes); !ok) return fail(ok.error());
    return std::unique_ptr<Store>(std::move(store));
}

// sqlite3_close refuses to close while statements are open; here each Statement is a local of the
// method that uses it, so none outlives the store.
SqliteStore::~SqliteStore() { sqlite3_close(db_); }

Status SqliteStore::exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        Error err("service store: " + std::string(message != nullptr ? message : "failed"));
        // SQLite allocates the message, so it is copied into the Error first and then released
        // with sqlite3_free.
        sqlite3_free(message);
        return fail(err);
    }
    return {};
}

Status SqliteStore::addSetupKey(const std::string& keyDigest, int64_t now) {
    std::lock_guard lock(mutex_);
    // The digest is the primary key, so adding the same key twice returns an error rather than
    // being ignored.
    Statement st(db_, "INSERT INTO setup_keys (digest, created_at) VALUES (?, ?)");
    st.blob(keyDigest).integer(now);
    return run(db_, st, "add setup key");
}

Result<bool> SqliteStore::setupKeyExists(const std::string& keyDigest) {
    std::lock_guard lock(mutex_);
    Statement st(db_, "SELECT 1 FROM setup_keys WHERE digest = ?");
    st.blob(keyDigest);
    // A row means the key exists and SQLITE_DONE means it doesn't; anything else is a failure and
    // must not be read as "no such key".
    const int rc = st.step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(dbError(db_, "setup key"));
    return rc == SQLITE_ROW;
}

Status SqliteStore::addDevice(const std::string& id, const std::string& tokenDigest, const std::string& name, int64_t now) {
    std::lock_guard lock(mutex_);
    // A repeated id or a repeated token digest breaks a uniqueness rule and comes back as an
    // error. The route columns start at their schema defaults until setRoutes fills them.
    Statement st(db_, "INSERT INTO devices (id, token_digest, name, created_at) VALUES (?, ?, ?, ?)");
    st.text(id).blob(tokenDigest).text(name).integer(now);
    return run(db_, st, "add device");
}

Result<std::optional<DeviceRow>> SqliteStore::deviceByToken(const std::string& tokenDigest) {
    std::lock_guard lock(mutex_);
    Statement st(db_, "SELECT id, name FROM devices WHERE token_digest = ?");
    st.blob(tokenDigest);
    const int rc = st.step();
    if (rc == SQLITE_DONE) return std::optional<DeviceRow>();
    if (rc != SQLITE_ROW) return fail(dbError(db_, "device"));
    return std::optional<DeviceRow>(DeviceRow{st.columnText(0), st.columnText(1)});
}

Result<std::optional<DeviceRow>> SqliteStore::device(const std::string& id) {
    std::lock_guard lock(mutex_);
    Statement st(db_, "SELECT id, name FROM devices WHERE id = ?");
    st.text(id);
    const int rc = st.step();
    if (rc == SQLITE_DONE) return std::optional<DeviceRow>();
    if (rc != SQLITE_ROW) return fail(dbError(db_, "device"));
    return std::optional<DeviceRow>(DeviceRow{st.columnText(0), st.columnText(1)});
}

Result<bool> SqliteStore::removeDevice(const std::string& id) {
    std::lock_guard lock(mutex_);
    Statement st(db_, "DELETE FROM devices WHERE id = ?");
    st.text(id);
    if (auto ok = run(db_, st, "remove device"); !ok) return fail(ok.error());
    // sqlite3_changes counts only rows deleted directly, not the invitations, pairings and jobs
    // removed by the cascade, so it is 1 for a known device and 0 for an unknown one. Phones that
    // were paired with it stay.
    return sqlite3_changes(db_) > 0;
}

Status SqliteStore::setRoutes(const std::string& deviceID, const std::string& addresses, const std::string& port, int64_t now) {
    std::lock_guard lock(mutex_);
    // An unknown device id matches no row and still returns success.
    Statement st(db_, "UPDATE devices SET route_addresses = ?, route_port = ?, routes_at = ? WHERE id = ?");
    st.text(addresses).text(port).integer(now).text(deviceID);
    return run(db_, st, "routes");
}

Status SqliteStore::addInvitation(const std::string& tokenDigest, const std::string& deviceID, int64_t expiresAt) {
    std::lock_guard lock(mutex_);
    // Spent and expired invitations are of no use to anyone; keep the
    // table small.
    Statement prune(db_, "DELETE FROM invitations WHERE device_id = ? AND (used = 1 OR expires_at <= ?)");
    // No clock is passed in, so the cutoff comes from the new expiry: with expiresAt = 1000000,
    // this device's invitations expiring at 400000 or earlier go. The cutoff equals the current
    // time when expiresAt is now + 600000; a caller giving a longer life would have invitations
    // that are still valid deleted here.
    prune.text(deviceID).integer(expiresAt - 600000);
    if (auto ok = run(db_, prune, "prune invitations"); !ok) return ok;
    Statement st(db_, "INSERT INTO invitations (digest, device_id, expires_at) VALUES (?, ?, ?)");
    st.blob(tokenDigest).text(deviceID).integer(expiresAt);
    return run(db_, st, "add invitation");
}

Result<Redeemed> SqliteStore::redeem(const std::string& invitationDigest, const std::string& deviceID,
                               const std::string& phoneTokenDigest, const NewPhone& fresh,
                               const std::string& pairingID, int64_t now) {
    std::lock_guard lock(mutex_);
    // Declared before the statements, so they are finalized before the rollback in its destructor
    // runs. Holding the write lock from the check of the used flag to its update means one
    // invitation can't be redeemed twice.
    Transaction tx(db_);
    if (!tx.ok()) return fail(dbError(db_, "begin"));
    Redeemed out;

    Statement find(db_,
                   "SELECT i.expires_at, i.used, d.name FROM invitations i JOIN devices d ON d.id = i.device_id "
                   "WHERE i.digest = ? AND i.device_id = ?");
    // Matching the device as well as the digest makes an invitation for another device look the
    // same as one that doesn't exist.
    find.blob(invitationDigest).text(deviceID);
    int rc = find.step();
    if (rc == SQLITE_DONE) return out;
    if (rc != SQLITE_ROW) return fail(dbError(db_, "invitation"));
    // Expiry is exclusive: an invitation with expires_at 5000 is accepted at 4999 and refused at
    // 5000. Unknown, spent and expired invitations all return out with its result left as it was
    // initialised.
    if (find.columnInt(1) != 0 || find.columnInt(0) <= now) return out;
    out.deviceName = find.columnText(2);

    // A given token must belong to a stored phone. If it doesn't, the return comes before any
    // write, so the invitation stays unspent and can be tried again. An empty token digest means a
    // first-time phone, which is stored from fresh.
    if (!phoneTokenDigest.empty()) {
        Statement phone(db_, "SELECT id FROM phones WHERE token_digest = ?");
        phone.blob(phoneTokenDigest);
        rc = phone.step();
        if (rc == SQLITE_DONE) {
            out.result = RedeemResult::UnknownPhone;
            return out;
        }
        if (rc != SQLITE_ROW) return fail(dbError(db_, "phone"));
        out.phoneID = phone.columnText(0);
    } else {
        Statement add(db_,
                      "INSERT INTO phones (id, token_digest, name, platform, app_version, created_at) "
                      "VALUES (?, ?, ?, ?, ?, ?)");
        add.text(fresh.id).blob(fresh.tokenDigest).text(fresh.name).text(fresh.platform).text(fresh.appVersion).integer(now);
        if (auto ok = run(db_, add, "add phone"); !ok) return fail(ok.error());
        out.phoneID = fresh.id;
        out.newPhone = true;
    }

    // Spent even when the pairing turns out to exist already. A later failure rolls this back
    // together with any phone just added.
    Statement spend(db_, "UPDATE invitations SET used = 1 WHERE digest = ?");
    spend.blob(invitationDigest);
    if (auto ok = run(db_, spend, "spend invitation"); !ok) return fail(ok.error());

    // Pairing again with the same computer keeps the existing pairing.
    Statement existing(db_, "SELECT id FROM pairings WHERE device_id = ? AND phone_id = ?");
    existing.text(deviceID).text(out.phoneID);
    rc = existing.step();
    if (rc == SQLITE_ROW) {
        // The stored id is returned and the pairingID argument goes unused, so callers must take
        // the id from the result.
        out.pairingID = existing.columnText(0);
    } else if (rc == SQLITE_DONE) {
        Statement add(db_, "INSERT INTO pairings (id, device_id, phone_id, created_at) VALUES (?, ?, ?, ?)");
        add.text(pairingID).text(deviceID).text(out.phoneID).integer(now);
        if (auto ok = run(db_, add, "add pairing"); !ok) return fail(ok.error());
        out.pairingID = pairingID;
    } else {
        return fail(dbError(db_, "pairing"));
    }
    if (!tx.commit()) return fail(dbError(db_, "commit"));
    // Set only once the commit has succeeded, so Paired is never reported for changes that were
    // rolled back.
    out.result = RedeemResult::Paired;
    return out;
}

Result<std::vector<PeerRow>> SqliteStore::peers(const std::string& deviceID) {
    std::lock_guard lock(mutex_);
    // The id breaks ties between pairings created at the same time, which keeps the order stable
    // from call to call.
    Statement st(db_,
                 "SELECT p.id, p.phone_id, f.name, f.platform, f.app_version, p.created_at, p.last_connected_at "
                 "FROM pairings p JOIN phones f ON f.id = p.phone_id WHERE p.device_id = ? ORDER BY p.created_at, p.id");
    st.text(deviceID);
    std::vector<PeerRow> out;
    for (;;) {
        const int rc = st.step();
        if (rc == SQLITE_DONE) break;
        // An error part way through discards the rows read so far, so a caller never gets a
        // partial list as if it were complete.
        if (rc != SQLITE_ROW) return fail(dbError(db_, "peers"));
        out.push_back(PeerRow{st.columnText(0), st.columnText(1), st.columnText(2), st.columnText(3), st.columnText(4),
                              st.columnInt(5), st.columnInt(6)});
    }
    return out;
}

Result<std::optional<std::string>> SqliteStore::removePairing(const std::string& deviceID, const std::string& pairingID) {
    std::lock_guard lock(mutex_);
    // The phone id is read first because the DELETE removes the only row that holds it. Both
    // statements also match the device, so one device can't remove another's pairing; such a
    // request gives an empty optional, like an unknown id. The phone itself stays stored.
    Statement find(db_, "SELECT phone_id FROM pairings WHERE id = ? AND device_id = ?");
    find.text(pairingID).text(deviceID);
    const int rc = find.step();
    if (rc == SQLITE_DONE) return std::optional<std::string>();
    if (rc != SQLITE_ROW) return fail(dbError(db_, "pairing"));
    std::string phone = find.columnText(0);
    Statement st(db_, "DELETE FROM pairings WHERE id = ? AND device_id = ?");
    st.text(pairingID).text(deviceID);
    if (auto ok = run(db_, st, "remove pairing"); !ok) return fail(ok.error());
    return std::optional<std::string>(std::move(phone));
}

Status SqliteStore::touchPairing(const std::string& pairingID, int64_t now) {
    std::lock_guard lock(mutex_);
    Statement st(db_, "UPDATE pairings SET last_connected_at = ? WHERE id = ?");
    st.integer(now).text(pairingID);
    return run(db_, st, "pairing");
}

Result<std::optional<PhoneRow>> SqliteStore::phoneByToken(const std::string& tokenDigest) {
    std::lock_guard lock(mutex_);
    Statement st(db_, "SELECT id, name FROM phones WHERE token_digest = ?");
    st.blob(tokenDigest);
    const int rc = st.step();
    if (rc == SQLITE_DONE) return std::optional<PhoneRow>();
    if (rc != SQLITE_ROW) return fail(dbError(db_, "phone"));
    return std::optional<PhoneRow>(PhoneRow{st.columnText(0), st.columnText(1)});
}

Result<std::vector<ComputerRow>> SqliteStore::computers(const std::string& phoneID) {
    std::lock_guard lock(mutex_);
    // The phone's side of what peers does for a device, with the same order and the same handling
    // of errors.
    Statement st(db_,
                 "SELECT p.id, d.id, d.name FROM pairings p JOIN devices d ON d.id = p.device_id "
                 "WHERE p.phone_id = ? ORDER BY p.created_at, p.id");
    st.text(phoneID);
    std::vector<ComputerRow> out;
    for (;;) {
        const int rc = st.step();
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return fail(dbError(db_, "computers"));
        out.push_back(ComputerRow{st.columnText(0), st.columnText(1), st.columnText(2)});
    }
    return out;
}

Result<std::optional<std::string>> SqliteStore::pairingOf(const std::string& phoneID, const std::string& deviceID) {
    std::lock_guard lock(mutex_);
    // The UNIQUE (device_id, phone_id) rule allows at most one match, so reading a single row is
    // enough.
    Statement st(db_, "SELECT id FROM pairings WHERE phone_id = ? AND device_id = ?");
    st.text(phoneID).text(deviceID);
    const int rc = st.step();
    if (rc == SQLITE_DONE) return std::optional<std::string>();
    if (rc != SQLITE_ROW) return fail(dbError(db_, "pairing"));
    return std::optional<std::string>(st.columnText(0));
}

Result<std::optional<std::string>> SqliteStore::pairingDevice(const std::string& phoneID, const std::string& pairingID) {
    std::lock_guard lock(mutex_);
    // The phone id is part of the match, so a pairing that belongs to another phone is reported as
    // absent.
    Statement st(db_, "SELECT device_id FROM pairings WHERE phone_id = ? AND id = ?");
    st.text(phoneID).text(pairingID);
    const int rc = st.step();
    if (rc == SQLITE_DONE) return std::optional<std::string>();
    if (rc != SQLITE_ROW) return fail(dbError(db_, "pairing"));
    return std::optional<std::string>(st.columnText(0));
}

Result<AddJobResult> SqliteStore::addJob(const JobRow& job, int64_t now, int64_t maxUnfinished) {
    std::lock_guard lock(mutex_);
    // An empty optional means the query failed, which keeps a failure apart from a true count of
    // 0. The mutex stays held from these counts to the insert, so another call on this store can't
    // add a job in between.
    auto unfinished = [this](const char* sql, const std::string& a, const std::string& b) -> std::optional<int64_t> {
        Statement st(db_, sql);
        st.text(a);
        if (!b.empty()) st.text(b);
        if (st.step() != SQLITE_ROW) return std::nullopt;
        return st.columnInt(0);
    };
    const auto phone = unfinished("SELECT COUNT(*) FROM jobs WHERE phone_id = ? AND ended_at = 0", job.phoneID, "");
    if (!phone) return fail(dbError(db_, "count jobs"));
    // The limit applies to the phone and to each computer separately, and reaching it is a normal
    // result, not an error.
    if (*phone >= maxUnfinished) return AddJobResult::PhoneFull;
    for (const std::string* device : {&job.source, &job.destination}) {
        // A computer's load is its jobs in both roles. With a limit of 4, one that is the source
        // of 3 unfinished jobs and the destination of 1 is full. Counting each role by itself lets
        // each query match one of the indexes.
        const auto asSource =
            unfinished("SELECT COUNT(*) FROM jobs WHERE source_device = ? AND ended_at = 0", *device, "");
        const auto asDestination =
            unfinished("SELECT COUNT(*) FROM jobs WHERE destination_device = ? AND ended_at = 0", *device, "");
        if (!asSource || !asDestination) return fail(dbError(db_, "count jobs"));
        if (*asSource + *asDestination >= maxUnfinished) return AddJobResult::ComputerFull;
    }
    // used_at starts at the creation time, so a job that nobody dials ages from then; left at 0 it
    // would be due at the next pruning. ended_at takes its default of 0, which makes the job count
    // towards the limits.
    Statement st(db_,
                 "INSERT INTO jobs (id, phone_id, source_device, destination_device, ticket_digest, created_at, used_at) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?)");
    st.text(job.id).text(job.phoneID).text(job.source).text(job.destination).blob(job.ticketDigest).integer(now).integer(now);
    if (auto ok = run(db_, st, "add job"); !ok) return fail(ok.error());
    return AddJobResult::Added;
}

Status SqliteStore::jobDialled(const std::string& id, int64_t now) {
    std::lock_guard lock(mutex_);
    // Clearing ended_at reopens a job that had ended: it counts as unfinished again, and only the
    // used_at rule of pruneJobs can make it due. The limits in addJob aren't checked here.
    Statement st(db_, "UPDATE jobs SET used_at = ?, ended_at = 0 WHERE id = ?");
    st.integer(now).text(id);
    return run(db_, st, "use job");
}

Status SqliteStore::jobLeft(const std::string& id, bool ended, int64_t now) {
    std::lock_guard lock(mutex_);
    // The numbered parameters let one bound time serve twice. The first end time is kept: a job
    // ended at 100 and left again with ended set at 150 has used_at 150 and ended_at 100. With
    // ended false only used_at changes.
    Statement st(db_,
                 "UPDATE jobs SET used_at = ?1, ended_at = CASE WHEN ?2 AND ended_at = 0 THEN ?1 ELSE ended_at END "
                 "WHERE id = ?3");
    st.integer(now).integer(ended ? 1 : 0).text(id);
    return run(db_, st, "leave job");
}

Result<int64_t> SqliteStore::pruneJobs(int64_t endedBefore, int64_t unusedBefore, const std::vector<std::string>& live) {
    std::lock_guard lock(mutex_);
    Transaction tx(db_);
    if (!tx.ok()) return fail(dbError(db_, "begin"));
    // The test for ended_at > 0 keeps unfinished jobs, whose value is 0, out of the first rule.
    // With endedBefore 1000 and unusedBefore 500, a job ended at 900 is due, as is an unfinished
    // one last used at 400, while one ended at 1100 and used at 1100 stays.
    Statement due(db_, "SELECT id FROM jobs WHERE (ended_at > 0 AND ended_at <= ?) OR used_at <= ?");
    due.integer(endedBefore).integer(unusedBefore);
    std::vector<std::string> ids;
    int rc = SQLITE_ROW;
    while ((rc = due.step()) == SQLITE_ROW) {
        std::string id = due.columnText(0);
        // Jobs named in live are kept even when due, and a later call can remove them. Ids are
        // gathered before anything is deleted, so the table isn't changed while the SELECT is
        // still stepping through it.
        if (std::find(live.begin(), live.end(), id) == live.end()) ids.push_back(std::move(id));
    }
    // The loop ends on an error as well as at the last row, and deleting from a half-read list
    // must not pass for a full run.
    if (rc != SQLITE_DONE) return fail(dbError(db_, "prune jobs"));
    Statement remove(db_, "DELETE FROM jobs WHERE id = ?");
    for (const auto& id : ids) {
        // A statement that has been stepped must be reset before it accepts new bindings; on the
        // first pass this changes nothing.
        remove.reset();
        remove.text(id);
        if (auto ok = run(db_, remove, "prune jobs"); !ok) return fail(ok.error());
    }
    if (!tx.commit()) return fail(dbError(db_, "commit"));
    // Equals the number of rows deleted, since the ids were read under the same write lock and id
    // is the primary key.
    return static_cast<int64_t>(ids.size());
}

Result<std::optional<JobRow>> SqliteStore::job(const std::string& id) {
    std::lock_guard lock(mutex_);
    // Ended jobs are returned too, until they are pruned, and the row doesn't carry ended_at to
    // tell them apart.
    Statement st(db_, "SELECT id, phone_id, source_device, destination_device, ticket_digest FROM jobs WHERE id = ?");
    st.text(id);
    const int rc = st.step();
    if (rc == SQLITE_DONE) return std::optional<JobRow>();
    if (rc != SQLITE_ROW) return fail(dbError(db_, "job"));
    return std::optional<JobRow>(
        JobRow{st.columnText(0), st.columnText(1), st.columnText(2), st.columnText(3), st.columnBlob(4)});
}

Result<int64_t> SqliteStore::usage(const std::string& deviceID, const std::string& month) {
    std::lock_guard lock(mutex_);
    Statement st(db_, "SELECT bytes FROM usage WHERE device_id = ? AND month = ?");
    st.text(deviceID).text(month);
    const int rc = st.step();
    // No row means nothing has been counted for that month, which is reported as 0 rather than as
    // missing.
    if (rc == SQLITE_DONE) return int64_t{0};
    if (rc != SQLITE_ROW) return fail(dbError(db_, "usage"));
    return st.columnInt(0);
}

Status SqliteStore::addUsage(const std::string& deviceID, const std::string& month, int64_t bytes) {
    std::lock_guard lock(mutex_);
    // The first call for a device and month inserts the row and later ones add to it: 100 stored
    // and 50 passed gives 150. Doing this in a single statement avoids a separate read whose value
    // could be out of date. The device id isn't checked against devices.
    Statement st(db_,
                 "INSERT INTO usage (device_id, month, bytes) VALUES (?, ?, ?) "
                 "ON CONFLICT (device_id, month) DO UPDATE SET bytes = bytes + excluded.bytes");
    st.text(deviceID).text(month).integer(bytes);
    return run(db_, st, "usage");
}

}  // namespace fenn::service
