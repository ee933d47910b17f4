// The service's durable state: setup keys, computers, invitations, phones,
// pairings, copy jobs and relay usage, in SQLite (store_sqlite.cpp, the
// embedded default) or PostgreSQL (store_postgres.cpp, which several nodes
// can share). Credentials are kept only as digests. Every statement takes
// its values as bound parameters.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace fenn::service {

struct DeviceRow {
    std::string id;
    std::string name;
};

struct PeerRow {
    std::string pairingID;
    std::string phoneID;
    std::string name;
    std::string platform;
    std::string appVersion;
    int64_t createdAt = 0;
    int64_t lastConnectedAt = 0;
};

struct PhoneRow {
    std::string id;
    std::string name;
};

struct ComputerRow {
    std::string pairingID;
    std::string deviceID;
    std::string name;
};

struct JobRow {
    std::string id;
    std::string phoneID;
    std::string source;
    std::string destination;
    std::string ticketDigest;
};

struct NewPhone {
    std::string id;
    std::string tokenDigest;
    std::string name;
    std::string platform;
    std::string appVersion;
};

enum class AddJobResult { Added, PhoneFull, ComputerFull };

enum class RedeemResult { Paired, InvalidInvitation, UnknownPhone };

struct Redeemed {
    RedeemResult result = RedeemResult::InvalidInvitation;
    std::string pairingID;
    std::string phoneID;
    bool newPhone = false;
    std::string deviceName;
};

// Every call is short and synchronous, safe from any thread, and answers a
// failure of the database as an error value.
class Store {
public:
    // `store` empty: SQLite in DIR/fenn-service.db, creating it when
    // missing (DIR is made 0700). A postgresql:// or postgres:// URL: that
    // PostgreSQL database, its tables made or brought up to date.
    static Result<std::unique_ptr<Store>> open(const std::string& store, const std::string& dataDirectory);
    virtual ~Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    virtual Status addSetupKey(const std::string& keyDigest, int64_t now) = 0;
    virtual Result<bool> setupKeyExists(const std::string& keyDigest) = 0;

    virtual Status addDevice(const std::string& id, const std::string& tokenDigest, const std::string& name,
                             int64_t now) = 0;
    virtual Result<std::optional<DeviceRow>> deviceByToken(const std::string& tokenDigest) = 0;
    virtual Result<std::optional<DeviceRow>> device(const std::string& id) = 0;
    // False when there was no such device. Its invitations, pairings and
    // jobs go with it.
    virtual Result<bool> removeDevice(const std::string& id) = 0;
    virtual Status setRoutes(const std::string& deviceID, const std::string& addresses, const std::string& port,
                             int64_t now) = 0;

    virtual Status addInvitation(const std::string& tokenDigest, const std::string& deviceID, int64_t expiresAt) = 0;
    // Spends the invitation (once, before it expires) and pairs the phone:
    // the one `phoneTokenDigest` names, or `fresh` when that is empty.
    virtual Result<Redeemed> redeem(const std::string& invitationDigest, const std::string& deviceID,
                                    const std::string& phoneTokenDigest, const NewPhone& fresh,
                                    const std::string& pairingID, int64_t now) = 0;

    virtual Result<std::vector<PeerRow>> peers(const std::string& deviceID) = 0;
    // The removed pairing's phone, or nothing when it did not exist.
    virtual Result<std::optional<std::string>> removePairing(const std::string& deviceID,
                                                             const std::string& pairingID) = 0;
    virtual Status touchPairing(const std::string& pairingID, int64_t now) = 0;

    virtual Result<std::optional<PhoneRow>> phoneByToken(const std::string& tokenDigest) = 0;
    virtual Result<std::vector<ComputerRow>> computers(const std::string& phoneID) = 0;
    // The pairing of a phone with a computer, if they are paired.
    virtual Result<std::optional<std::string>> pairingOf(const std::string& phoneID, const std::string& deviceID) = 0;
    // The device of a pairing of `phoneID`, if it is one.
    virtual Result<std::optional<std::string>> pairingDevice(const std::string& phoneID,
                                                             const std::string& pairingID) = 0;

    // Adds a job unless its phone, or one of its computers, already has
    // `maxUnfinished` jobs that have not ended.
    virtual Result<AddJobResult> addJob(const JobRow& job, int64_t now, int64_t maxUnfinished) = 0;
    virtual Result<std::optional<JobRow>> job(const std::string& id) = 0;
    // A side of the job dialled: it is in use (again), not ended.
    virtual Status jobDialled(const std::string& id, int64_t now) = 0;
    // A side's socket ended; `ended` when the two had met, which ends the
    // job until a side dials again.
    virtual Status jobLeft(const std::string& id, bool ended, int64_t now) = 0;
    // Removes the jobs that ended at or before `endedBefore` and those
    // unused since `unusedBefore`, except those in `live`. Returns how
    // many went.
    virtual Result<int64_t> pruneJobs(int64_t endedBefore, int64_t unusedBefore,
                                      const std::vector<std::string>& live) = 0;

    virtual Result<int64_t> usage(const std::string& deviceID, const std::string& month) = 0;
    virtual Status addUsage(const std::string& deviceID, const std::string& month, int64_t bytes) = 0;

protected:
    Store() = default;
};

// The two kinds, which Store::open chooses between. `url` is a
// postgresql:// or postgres:// URL; what it holds besides host, port and
// database (a password) never appears in an error.
Result<std::unique_ptr<Store>> openSqliteStore(const std::string& directory);
Result<std::unique_ptr<Store>> openPostgresStore(const std::string& url);

}  // namespace fenn::service
