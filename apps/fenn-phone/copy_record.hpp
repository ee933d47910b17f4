// What the phone keeps of each copy, in its profile directory under
// "copies/": the copy record (its jobs and how far each got, rewritten
// whole as they move) and, until every job is written, the plan (the
// items of each job, written once). Neither holds a secret: a job's key
// and ticket exist only in the job files on the two computers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "transfers/jobs.hpp"

namespace fenn::phone {

// Job statuses in a copy record.
namespace copyJob {
inline constexpr std::string_view planned = "planned";  // not written yet
inline constexpr std::string_view writing = "writing";  // being written; may be on one computer only
inline constexpr std::string_view written = "written";  // on both computers, not ended
inline constexpr std::string_view completed = "completed";
inline constexpr std::string_view attention = "attention";
inline constexpr std::string_view cancelled = "cancelled";
}  // namespace copyJob

struct CopyJob {
    std::string ID;  // once asked for
    std::string Status;
    int64_t Items = 0;
    int64_t Files = 0;
    int64_t Bytes = 0;
    std::vector<int64_t> After;  // jobs (by index) that make the folders it fills
    // Receipts of earlier attempts are history once a retry asked for these.
    int64_t SourceAttempt = 0;
    int64_t DestinationAttempt = 0;
    // As last seen: items and bytes done on the destination.
    int64_t DoneItems = 0;
    int64_t DoneBytes = 0;
    std::string Error;  // the receipt's text when it ended otherwise than completed
    // The item it stopped at, when it ended in "attention".
    std::string FailedSource;
    std::string FailedDestination;

    static constexpr auto jsonFields() {
        return std::tuple{json::field<&CopyJob::ID>("id", json::omitEmpty),
                          json::field<&CopyJob::Status>("status"),
                          json::field<&CopyJob::Items>("items"),
                          json::field<&CopyJob::Files>("files"),
                          json::field<&CopyJob::Bytes>("bytes"),
                          json::field<&CopyJob::After>("after", json::omitEmpty),
                          json::field<&CopyJob::SourceAttempt>("sourceAttempt", json::omitEmpty),
                          json::field<&CopyJob::DestinationAttempt>("destinationAttempt", json::omitEmpty),
                          json::field<&CopyJob::DoneItems>("doneItems", json::omitEmpty),
                          json::field<&CopyJob::DoneBytes>("doneBytes", json::omitEmpty),
                          json::field<&CopyJob::Error>("error", json::omitEmpty),
                          json::field<&CopyJob::FailedSource>("failedSource", json::omitEmpty),
                          json::field<&CopyJob::FailedDestination>("failedDestination", json::omitEmpty)};
    }
};

struct CopyRecord {
    int64_t Version = 1;
    std::string ID;
    int64_t CreatedAt = 0;  // Unix milliseconds
    std::string Service;
    std::string Source;       // device IDs
    std::string Destination;
    std::string SourceName;   // as paired, for messages
    std::string DestinationName;
    std::vector<std::string> Paths;  // on the source, as given
    std::string Into;                // the folder on the destination ("" for the home)
    std::string User;                // --user, when given
    std::vector<std::string> Identities;
    int64_t Items = 0;  // planned: to be copied
    int64_t Files = 0;
    int64_t Bytes = 0;
    int64_t SkippedItems = 0;  // already at the destination
    int64_t SkippedBytes = 0;
    bool Cancelled = false;  // no further job is written
    int64_t UpdatedAt = 0;
    std::vector<CopyJob> Jobs;

    static constexpr auto jsonFields() {
        return std::tuple{json::field<&CopyRecord::Version>("version"),
                          json::field<&CopyRecord::ID>("id"),
                          json::field<&CopyRecord::CreatedAt>("createdAt"),
                          json::field<&CopyRecord::Service>("service"),
                          json::field<&CopyRecord::Source>("source"),
                          json::field<&CopyRecord::Destination>("destination"),
                          json::field<&CopyRecord::SourceName>("sourceName"),
                          json::field<&CopyRecord::DestinationName>("destinationName"),
                          json::field<&CopyRecord::Paths>("paths"),
                          json::field<&CopyRecord::Into>("into"),
                          json::field<&CopyRecord::User>("user", json::omitEmpty),
                          json::field<&CopyRecord::Identities>("identities", json::omitEmpty),
                          json::field<&CopyRecord::Items>("items"),
                          json::field<&CopyRecord::Files>("files"),
                          json::field<&CopyRecord::Bytes>("bytes"),
                          json::field<&CopyRecord::SkippedItems>("skippedItems"),
                          json::field<&CopyRecord::SkippedBytes>("skippedBytes"),
                          json::field<&CopyRecord::Cancelled>("cancelled", json::omitEmpty),
                          json::field<&CopyRecord::UpdatedAt>("updatedAt"),
                          json::field<&CopyRecord::Jobs>("jobs")};
    }

    // "completed", "attention" (something failed and nothing more moves),
    // "cancelled", or "running" while jobs are written or wait to be.
    std::string status() const;
};

// The items of every job, by job index.
struct CopyPlanFile {
    int64_t Version = 1;
    std::string ID;
    std::vector<std::vector<transfers::Item>> Jobs;

    static constexpr auto jsonFields() {
        return std::tuple{json::field<&CopyPlanFile::Version>("version"), json::field<&CopyPlanFile::ID>("id"),
                          json::field<&CopyPlanFile::Jobs>("jobs")};
    }
};

std::string copiesDirectory(const std::string& profileDir);

// Nothing when the profile holds no such copy.
Result<std::optional<CopyRecord>> loadCopy(const std::string& profileDir, const std::string& id);
Status saveCopy(const std::string& profileDir, CopyRecord& record);  // stamps UpdatedAt
Result<CopyPlanFile> loadCopyPlan(const std::string& profileDir, const std::string& id);
Status saveCopyPlan(const std::string& profileDir, const CopyPlanFile& plan);
void removeCopyPlan(const std::string& profileDir, const std::string& id);
// Every copy in the profile, oldest first; unreadable ones are left out
// and named in `unreadable`.
std::vector<CopyRecord> listCopies(const std::string& profileDir, std::vector<std::string>* unreadable = nullptr);

// An exclusive hold on a copy while a command drives it, so two never
// write its jobs at once. Released when destroyed.
class CopyLock {
public:
    // Fails when another fenn-phone holds it.
    static Result<CopyLock> take(const std::string& profileDir, const std::string& id);
    // True when some process holds the copy's lock now.
    static bool held(const std::string& profileDir, const std::string& id);
    // An exclusive hold on a pair of computers while a job is written for
    // them (waits for the other holder).
    static Result<CopyLock> pair(const std::string& profileDir, const std::string& a, const std::string& b);
    CopyLock(CopyLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    CopyLock& operator=(CopyLock&&) = delete;
    ~CopyLock();

private:
    explicit CopyLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace fenn::phone
