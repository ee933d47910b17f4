// Pieces the phone's commands (copy, ls, get) share: finding a paired
// computer, fresh identifiers, escaped reports, and reading and writing
// worker files on the computer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "copy_ssh.hpp"
#include "core/error.hpp"
#include "core/random.hpp"
#include "core/json.hpp"
#include "profile.hpp"

namespace fenn::phone {

// Writes `text` to standard error escaped, line by line; returns the exit
// status of a reported error.
int report(const std::string& text);
std::string lower(std::string_view text);
// A paired computer by name (any case) or device ID.
Result<Computer> findComputer(const Profile& profile, const std::string& which);
Result<std::string> newUUID();
Result<std::string> randomSuffix();
std::string humanBytes(int64_t n);
// Bytes for a listing: in human units, or the exact count with --bytes.
std::string shownBytes(int64_t n, bool exact);
// A Unix time in seconds as this machine's local date and time.
std::string localTime(int64_t seconds);

// Rows under their headings, each column as wide as its widest cell and
// two spaces from the next; the last column is not padded. Cells are
// already escaped for the terminal. `right` names the columns of numbers,
// aligned to the right.
std::string formatTable(const std::vector<std::string>& headings, const std::vector<std::vector<std::string>>& rows,
                        const std::vector<size_t>& right = {});
// This program's own path, for ssh's ProxyCommand.
std::string selfPath();

// Set by SIGINT or SIGTERM once `stopOnSignals` is in place: a command
// stops what it follows but still cleans up after itself.
extern std::atomic<bool> gInterrupted;
void stopOnSignals();
// Sleeps until `when`, or less once interrupted.
void sleepUntil(std::chrono::steady_clock::time_point when);

// A private directory for pinned host keys, control sockets and connection
// logs; removed with everything in it.
class Scratch {
public:
    // `prefix` is short and free of blanks and '%' ("/tmp/fenn-get-"): ssh
    // reads these paths as options, and a socket path has little room.
    Status make(const std::string& prefix);
    ~Scratch();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// ---- worker files on a computer, through its SSH link ----
//
// Every command reads and writes the worker directory through these, and
// every script they run first refuses a ".fenn-transfers" or
// ".fenn-transfers/v1" that is a symbolic link: it may lead anywhere, and
// the worker would not use it either.

// Exit statuses of the worker scripts (ssh keeps 255 for itself).
namespace workerExit {
inline constexpr int kNoFile = 10;
inline constexpr int kNotPlainFile = 11;
inline constexpr int kVanished = 12;  // replaced or removed while read
inline constexpr int kNoHome = 90;
inline constexpr int kBadWorkerDirectory = 91;
inline constexpr int kNoWorkerDirectory = 92;
inline constexpr int kWriteFailed = 93;
inline constexpr int kWriteIncomplete = 94;
}  // namespace workerExit

// The computer has no usable transfer directory (no home, or a link in its
// place): nothing that is read or written there can be trusted, so a
// command that follows files there stops.
inline constexpr ErrorIdentity errTransferDirectoryRefused{"The transfer directory cannot be used"};
// A worker file that is a link or not a plain file.
inline constexpr ErrorIdentity errNotPlainWorkerFile{"The worker file is not a plain file"};

// `body` as a script that runs in the worker directory's parent (the
// home) once the directory has passed the check above; "$d" names it.
std::string workerScript(std::string_view body);

// The error for a worker script's exit status `code` on `link`'s computer.
Error workerFileError(const SshLink& link, int code);

// Makes `content` the whole content of the worker file `name`: written
// under a temporary name the worker never takes for one of its files,
// flushed, then renamed. The worker directory is created (0700) when no
// worker made it yet.
Status writeWorkerFile(SshLink& link, const std::string& name, const std::string& content,
                       std::chrono::milliseconds timeout);

// Removes the worker file `name`, if it is there.
Status removeWorkerFile(SshLink& link, const std::string& name, std::chrono::milliseconds timeout);

// The first `limit` bytes plus one of the worker file `name` (so that a
// longer one shows); nothing when there is no such file, or when it was
// replaced while read (the next look finds the new one).
Result<std::optional<std::string>> readWorkerFile(SshLink& link, const std::string& name, int64_t limit,
                                                  std::chrono::milliseconds timeout);

// One worker file as a batched read found it.
struct WorkerFile {
    enum class Kind { absent, notPlain, present };
    Kind kind = Kind::absent;
    std::string bytes;  // its first `limit` bytes plus one, when present
};

// Several worker files in one command: for each name, its first `limit`
// bytes plus one, whether it is missing, or whether it is not a plain file.
Result<std::vector<WorkerFile>> readWorkerFiles(SshLink& link, const std::vector<std::string>& names, int64_t limit,
                                                std::chrono::milliseconds timeout);
// The answer of that command for `count` names; nothing unless it is
// exactly `count` well-formed records of at most `limit` + 1 bytes each.
std::optional<std::vector<WorkerFile>> parseWorkerFiles(std::string_view out, size_t count, int64_t limit);

// The worker file `name` decoded, if it is there.
template <class T>
Result<std::optional<T>> readWorkerRecord(SshLink& link, const std::string& name, int64_t limit,
                                          std::chrono::milliseconds timeout) {
    auto bytes = readWorkerFile(link, name, limit, timeout);
    if (!bytes) return fail(bytes.error());
    if (!*bytes) return std::optional<T>();
    T record;
    if (static_cast<int64_t>((*bytes)->size()) > limit || !json::decode(**bytes, record))
        return fail(Error(name + " on " + link.target().name + " is unreadable"));
    return std::optional<T>(std::move(record));
}

}  // namespace fenn::phone
