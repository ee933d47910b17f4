// The service's durable state in SQLite: setup keys, computers, invitations,
// phones, pairings, copy jobs and relay usage. Credentials are kept only as
// digests. Every statement is prepared with bound parameters. Thread-safe:
// one connection behind a mutex (the calls are short).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

struct sqlite3;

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

class Store {
public:
    // Opens (creating when missing) DIR/fenn-service.db; DIR is made 0700.
    static Result<std::unique_ptr<Store>> open(const std::string& directory);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    Status addSetupKey(const std::string& keyDigest, int64_t now);
    Result<bool> setupKeyExists(const std::string& keyDigest);

    Status addDevice(const std::string& id, const std::string& tokenDigest, const std::string& name, int64_t now);
    Result<std::optional<DeviceRow>> deviceByToken(const std::string& tokenDigest);
    Result<std::optional<DeviceRow>> device(const std::string& id);
    // False when there was no such device. Its invitations, pairings and
    // jobs go with it.
    Result<bool> removeDevice(const std::string& id);
    Status setRoutes(const std::string& deviceID, const std::string& addresses, const std::string& port, int64_t now);

    Status addInvitation(const std::string& tokenDigest, const std::string& deviceID, int64_t expiresAt);
    // Spends the invitation (once, before it expires) and pairs the phone:
    // the one `phoneTokenDigest` names, or `fresh` when that is empty.
    Result<Redeemed> redeem(const std::string& invitationDigest, const std::string& deviceID,
                            const std::string& phoneTokenDigest, const NewPhone& fresh, const std::string& pairingID,
                            int64_t now);

    Result<std::vector<PeerRow>> peers(const std::string& deviceID);
    // The removed pairing's phone, or nothing when it did not exist.
    Result<std::optional<std::string>> removePairing(const std::string& deviceID, const std::string& pairingID);
    Status touchPairing(const std::string& pairingID, int64_t now);

    Result<std::optional<PhoneRow>> phoneByToken(const std::string& tokenDigest);
    Result<std::vector<ComputerRow>> computers(const std::string& phoneID);
    // The pairing of a phone with a computer, if they are paired.
    Result<std::optional<std::string>> pairingOf(const std::string& phoneID, const std::string& deviceID);
    // The device of a pairing of `phoneID`, if it is one.
    Result<std::optional<std::string>> pairingDevice(const std::string& phoneID, const std::string& pairingID);

    // Adds a job unless its phone, or one of its computers, already has
    // `maxUnfinished` jobs that have not ended.
    Result<AddJobResult> addJob(const JobRow& job, int64_t now, int64_t maxUnfinished);
    Result<std::optional<JobRow>> job(const std::string& id);
    // A side of the job dialled: it is in use (again), not ended.
    Status jobDialled(const std::string& id, int64_t now);
    // A side's socket ended; `ended` when the two had met, which ends the
    // job until a side dials again.
    Status jobLeft(const std::string& id, bool ended, int64_t now);
    // Removes the jobs that ended at or before `endedBefore` and those
    // unused since `unusedBefore`, except those in `live`. Returns how
    // many went.
    Result<int64_t> pruneJobs(int64_t endedBefore, int64_t unusedBefore, const std::vector<std::string>& live);

    Result<int64_t> usage(const std::string& deviceID, const std::string& month);
    Status addUsage(const std::string& deviceID, const std::string& month, int64_t bytes);

private:
    explicit Store(sqlite3* db) : db_(db) {}
    Status exec(const char* sql);

    std::mutex mutex_;
    sqlite3* db_;
};

}  // namespace fenn::service
