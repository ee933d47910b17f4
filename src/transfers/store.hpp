// The worker's file discipline. Every file the worker reads or writes in the
// home, and every path a phone names in a request, goes through these few
// primitives, so that nothing the phone writes can lead the worker outside
// the home, through an unexpected link, onto a half-written file or into an
// unbounded read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "transfers/config.hpp"

namespace fenn::transfers {

// The one refusal the whole worker shares; callers test for it with `is`.
extern const ErrorIdentity errNeedsReview;

// Where the worker lives, relative to the home.
inline constexpr std::string_view kTopDirectory = ".fenn-transfers";
inline constexpr std::string_view kWorkerDirectory = ".fenn-transfers/v1";

// Names inside the worker directory.
namespace names {
inline constexpr std::string_view lock = "worker.lock";
inline constexpr std::string_view capabilities = "capabilities.json";
inline constexpr std::string_view jobSuffix = ".job.json";
inline constexpr std::string_view stateSuffix = ".state.json";
inline constexpr std::string_view receiptSuffix = ".receipt.json";
inline constexpr std::string_view retrySuffix = ".retry";
inline constexpr std::string_view cancelSuffix = ".cancel";
inline constexpr std::string_view tmpSuffix = ".tmp";
inline constexpr std::string_view downloadInfix = ".download";
inline constexpr std::string_view downloadRequestSuffix = ".download.json";
inline constexpr std::string_view searchRequestSuffix = ".search.json";
inline constexpr std::string_view searchFeedSuffix = "-feed.json";
inline constexpr std::string_view searchPageSuffix = ".search-page.json";
}  // namespace names

// A job's file in the worker directory, relative to the home root.
std::string workerFile(std::string_view id, std::string_view suffix);

// Read limits by file kind.
inline constexpr int64_t kRetryLimit = 1024;
inline constexpr int64_t kReceiptLimit = 64 * 1024;
inline constexpr int64_t kJobLimit = 8 * 1024 * 1024;
inline constexpr int64_t kStateLimit = 8 * 1024 * 1024;

// Names the search scan leaves out entirely.
bool isSkipName(std::string_view name);

// True if `path`, taken from a phone's file, may name a source or a
// destination relative to the home. Pure: touches no file.
bool safePath(std::string_view path);

using NativeHandle = intptr_t;

struct FileIdentity {
    uint64_t device = 0;
    uint64_t index = 0;
    bool operator==(const FileIdentity&) const = default;
};

enum class FileType { Regular, Directory, Symlink, Other };

struct FileStatus {
    FileIdentity identity;
    FileType type = FileType::Other;
    int64_t size = 0;
    int64_t modifiedSeconds = 0;
    int64_t modifiedNanos = 0;  // the same time at full precision, Unix nanoseconds
    int64_t changedNanos = 0;   // the last change of content or metadata, Unix nanoseconds
    uint32_t mode = 0;
};

// An open file; closed when destroyed.
class File {
public:
    File() = default;
    explicit File(NativeHandle h) : handle_(h) {}
    File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
    File& operator=(File&& other) noexcept;
    ~File() { close(); }

    bool isOpen() const { return handle_ >= 0; }
    NativeHandle handle() const { return handle_; }
    Status close();

    Result<FileStatus> status() const;
    // Reads up to `size` bytes; 0 at end of file.
    Result<size_t> read(char* data, size_t size);
    Status writeAll(std::string_view bytes);
    Status sync();
    // Starts writing what was written so far out to the disk without
    // waiting for it, so that a large file's sync at the end finds little
    // left to do. A hint: nothing is promised until sync().
    void startWriteback();

private:
    NativeHandle handle_ = -1;
};

struct DirEntry {
    std::string name;
    FileType type = FileType::Other;
};

// A directory handle that confines every name given to it to the tree below
// it: ".." or a link that would lead outside fails; links that stay inside
// are followed where an operation says so.
class Root {
public:
    Root() = default;
    explicit Root(NativeHandle h) : dir_(h) {}
    Root(Root&&) noexcept = default;
    Root& operator=(Root&&) noexcept = default;

    // Opens a directory by its platform path (links in that path are followed).
    static Result<Root> open(const std::string& path);

    bool isOpen() const { return dir_.isOpen(); }
    NativeHandle handle() const { return dir_.handle(); }
    Status close() { return dir_.close(); }

    Result<File> openRead(std::string_view name) const;
    Result<File> openReadWrite(std::string_view name, uint32_t mode) const;
    Result<File> createExclusive(std::string_view name, uint32_t mode) const;
    Status makeDirectory(std::string_view name, uint32_t mode) const;
    // Status of the name itself: a final link is not followed.
    Result<FileStatus> statNoFollow(std::string_view name) const;
    Result<FileStatus> stat(std::string_view name) const;
    Status chmod(std::string_view name, uint32_t mode) const;
    // Replaces an existing target in one step.
    Status rename(std::string_view from, std::string_view to) const;
    // Fails if `to` exists, whatever it is (also an empty directory).
    Status renameNoReplace(std::string_view from, std::string_view to) const;
    // Fails if `newName` exists.
    Status link(std::string_view existing, std::string_view newName) const;
    Status remove(std::string_view name) const;
    Result<Root> openRoot(std::string_view name) const;
    Result<std::vector<DirEntry>> list(std::string_view name) const;
    // Flushes a directory's entries to stable storage.
    Status syncDirectory(std::string_view name) const;

private:
    File dir_;
};

// The home directory the worker serves: `Config::Home` unless empty, else
// the current user's home as the platform reports it.
Result<std::string> homeDirectory(const Config& config);

// Opens the home root and creates or verifies ".fenn-transfers" and
// ".fenn-transfers/v1" (0700, real directories, not links).
Result<Root> setUpDirectories(const Config& config);

// Takes the worker lock; keep the returned file open while the worker runs.
// Fails with the platform's error when another worker holds it.
Result<File> lockWorker(const Root& root);

// Opens the plain file `name` for reading, refusing links and anything that
// is not a plain file, and a name swapped between its two status steps.
Result<File> regular(const Root& root, std::string_view name);

// A new root for `dir` ("." for the root itself), reached one component at a
// time without following links.
Result<Root> openDirectory(const Root& root, std::string_view dir);

// The whole content of a plain file of at most `limit` bytes.
Result<std::string> readLimited(const Root& root, std::string_view name, int64_t limit);

// The rest of the open plain file whose status is `status`, if it holds at
// most `limit` bytes.
Result<std::string> readAll(File& file, const FileStatus& status, int64_t limit);

// Makes `bytes` the whole content of `name`: the file keeps its old content
// or gets the new one whole, never a mix.
Status writeWhole(const Root& root, std::string_view name, std::string_view bytes);

template <class T>
Status readJSON(const Root& root, std::string_view name, int64_t limit, T& target) {
    auto bytes = readLimited(root, name, limit);
    if (!bytes) return fail(std::move(bytes.error()));
    return json::decode(*bytes, target);
}

template <class T>
Status writeJSON(const Root& root, std::string_view name, const T& value) {
    return writeWhole(root, name, json::encode(value));
}

}  // namespace fenn::transfers
