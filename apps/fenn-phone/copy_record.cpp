/*
 * Stores copies as JSON files under the profile's "copies" directory and works out from the states
 * of its jobs how a copy stands as a whole. A copy's ID names its record, its plan and its lock
 * file. Loading compares the version and ID inside a file with what was asked for, so a file that
 * decodes but belongs to another copy counts as damaged. Loads and saves take no lock themselves;
 * a command that drives a copy holds a CopyLock around them.
 */
#include "copy_record.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "profile.hpp"

namespace fenn::phone {
namespace {

// Upper bounds for readBoundedFile: 64 MiB for a record, 1 GiB for a plan, which lists the items
// themselves and so grows much larger.
constexpr size_t kMaxRecordBytes = size_t{64} << 20;
constexpr size_t kMaxPlanBytes = size_t{1} << 30;

std::string recordName(const std::string& id) { return id + ".json"; }
std::string planName(const std::string& id) { return id + ".plan.json"; }

// A failure to create the directory is not reported here, because the open below then fails and
// names the path. The caller owns the descriptor; O_CLOEXEC keeps a spawned program from
// inheriting it and holding the lock on.
Result<int> openLockFile(const std::string& profileDir, const std::string& name) {
    const std::string dir = copiesDirectory(profileDir);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::string path = dir + "/" + name;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(Error::wrap("Could not open " + path, Error::fromErrno(errno)));
    return fd;
}

}  // namespace

std::string CopyRecord::status() const {
    // `done` starts true and is cleared by the first job that is not completed, so a record
    // without jobs counts as completed.
    bool pending = false, writable = false, failed = false, stopped = false, done = true;
    for (const auto& job : Jobs) {
        if (job.Status == copyJob::writing || job.Status == copyJob::written) pending = true;
        if (job.Status == copyJob::attention) failed = true;
        if (job.Status == copyJob::cancelled) stopped = true;
        if (job.Status != copyJob::completed) done = false;
        if (job.Status == copyJob::planned) {
            // An empty After is ready at once. An index outside Jobs counts as not completed, so a
            // bad record cannot read past the vector.
            const bool ready = std::all_of(job.After.begin(), job.After.end(), [&](int64_t k) {
                return k >= 0 && static_cast<size_t>(k) < Jobs.size() && Jobs[size_t(k)].Status == copyJob::completed;
            });
            // Behind a folder that failed, a job waits for a retry.
            if (ready) writable = true;
            else failed = true;
        }
    }
    // The order decides when several flags are set. With job 0 written and job 1 planned behind
    // it, both `pending` and `failed` are set, and the copy is still "running". Once job 0 is in
    // "attention", only `failed` remains and the copy needs attention too.
    if (done) return "completed";
    if (Cancelled) return "cancelled";
    if (pending || writable) return "running";
    if (stopped && !failed) return "cancelled";
    return "attention";
}

std::string copiesDirectory(const std::string& profileDir) { return profileDir + "/copies"; }

Result<std::optional<CopyRecord>> loadCopy(const std::string& profileDir, const std::string& id) {
    // The ID becomes part of a path, so text that is not a device ID is answered as an unknown
    // copy before the disk is touched.
    if (!isDeviceID(id)) return std::optional<CopyRecord>();
    const std::string path = copiesDirectory(profileDir) + "/" + recordName(id);
    auto text = readBoundedFile(path, kMaxRecordBytes);
    if (!text) return fail(text.error());
    if (!*text) return std::optional<CopyRecord>();
    CopyRecord record;
    if (!json::decode(**text, record) || record.Version != 1 || record.ID != id)
        return fail(Error("The copy record " + path + " is damaged"));
    return std::optional<CopyRecord>(std::move(record));
}

Status saveCopy(const std::string& profileDir, CopyRecord& record) {
    // The caller's record is changed too, and keeps the new time even when the write fails.
    record.UpdatedAt = nowMillis();
    return replaceFile(copiesDirectory(profileDir), recordName(record.ID), json::encode(record));
}

Result<CopyPlanFile> loadCopyPlan(const std::string& profileDir, const std::string& id) {
    const std::string path = copiesDirectory(profileDir) + "/" + planName(id);
    auto text = readBoundedFile(path, kMaxPlanBytes);
    if (!text) return fail(text.error());
    // Unlike a missing record, a missing plan is an error: whoever asks for it needs its items to
    // go on.
    if (!*text) return fail(Error("The plan of copy " + id + " is missing from " + copiesDirectory(profileDir)));
    CopyPlanFile plan;
    if (!json::decode(**text, plan) || plan.Version != 1 || plan.ID != id)
        return fail(Error("The copy plan " + path + " is damaged"));
    return plan;
}

Status saveCopyPlan(const std::string& profileDir, const CopyPlanFile& plan) {
    return replaceFile(copiesDirectory(profileDir), planName(plan.ID), json::encode(plan));
}

void removeCopyPlan(const std::string& profileDir, const std::string& id) {
    ::unlink((copiesDirectory(profileDir) + "/" + planName(id)).c_str());
}

std::vector<CopyRecord> listCopies(const std::string& profileDir, std::vector<std::string>* unreadable) {
    std::vector<CopyRecord> copies;
    std::error_code ec;
    // With `ec` given, a directory that does not exist yet yields an empty list instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(copiesDirectory(profileDir), ec)) {
        const std::string name = entry.path().filename().string();
        // A record name is a 36-character ID plus ".json", 41 in all. Plans end in ".json" too but
        // are 46 long, and lock files have another ending.
        if (name.size() != 41 || !name.ends_with(".json")) continue;
        const std::string id = name.substr(0, 36);
        if (!isDeviceID(id)) continue;
        auto loaded = loadCopy(profileDir, id);
        // An empty result means the record went away after the directory was read; there is no
        // error text then, so the file name is given.
        if (!loaded || !*loaded) {
            if (unreadable) unreadable->push_back(loaded ? name : loaded.error().text());
            continue;
        }
        copies.push_back(std::move(**loaded));
    }
    // Copies created in the same millisecond are ordered by ID, so the list comes out the same
    // each time.
    std::sort(copies.begin(), copies.end(), [](const CopyRecord& a, const CopyRecord& b) {
        return a.CreatedAt != b.CreatedAt ? a.CreatedAt < b.CreatedAt : a.ID < b.ID;
    });
    return copies;
}

Result<CopyLock> CopyLock::take(const std::string& profileDir, const std::string& id) {
    auto fd = openLockFile(profileDir, id + ".lock");
    if (!fd) return fail(fd.error());
    // flock belongs to the open file, not the process, so a second take of the same copy fails
    // even within one process.
    if (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(*fd);
        return fail(Error("Copy " + id + " is being followed by another fenn-phone; stop that one first"));
    }
    return CopyLock(*fd);
}

bool CopyLock::held(const std::string& profileDir, const std::string& id) {
    const std::string path = copiesDirectory(profileDir) + "/" + id + ".lock";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // Opened without O_CREAT: no lock file means nobody holds the copy, and asking leaves no file
    // behind.
    if (fd < 0) return false;
    // A shared lock is refused while an exclusive one is held. If it is granted, the close below
    // gives it back.
    const bool busy = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return busy;
}

Result<CopyLock> CopyLock::pair(const std::string& profileDir, const std::string& a, const std::string& b) {
    // Sorting the two IDs gives both directions one lock: (b, a) and (a, b) both name
    // "pair-a-b.lock".
    const std::string name = "pair-" + std::min(a, b) + "-" + std::max(a, b) + ".lock";
    auto fd = openLockFile(profileDir, name);
    if (!fd) return fail(fd.error());
    // This waits without a time limit; a signal that interrupts the wait only starts it again.
    while (::flock(*fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        // Kept before the close, which may overwrite errno.
        const int e = errno;
        ::close(*fd);
        return fail(Error::wrap("Could not lock " + name, Error::fromErrno(e)));
    }
    return CopyLock(*fd);
}

CopyLock::~CopyLock() {
    // Closing the descriptor releases the flock; the lock file stays for the next holder. A
    // moved-from lock has -1 and releases nothing.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace fenn::phone
