// Planning a copy: reading the source's listing into items, matching them
// against what the destination already holds, cutting the rest into jobs
// a worker takes, and the free space they need. Pure: the SSH side is in
// copy.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "transfers/jobs.hpp"

namespace fenn::phone {

// How a copy is cut into jobs. The destination rewrites a job's whole
// progress record at every step of every item, so what an item costs in
// record writes grows with the size of its job (about 280 bytes per item
// of the job, for each item); small jobs keep that small, and the workers
// run four of them at once. Measured on 10,000 files of 4 KiB: jobs of 100
// items write 32 KiB per item beyond the files (jobs of 400, 91 KiB), and
// the hand-over between jobs costs nothing once the worker starts a new
// job file at once. A job is cut at whichever limit comes first; a single
// file larger than `bytes` is a job of its own.
struct JobLimits {
    size_t items = 100;
    int64_t bytes = int64_t{256} << 20;
    // The job file's encoded item list; a worker reads at most 8 MiB.
    size_t encodedBytes = size_t{4} << 20;
};

// The most items one copy plans, and the most bytes of listing read for it.
inline constexpr size_t kMaxCopyItems = 500000;
inline constexpr size_t kMaxListingBytes = size_t{256} << 20;

// Where the copy of each source lands: `path` relative to the source's
// home, `destination` relative to the destination's.
struct CopySource {
    std::string path;
    std::string destination;
};

// Records of a fixed number of NUL-terminated fields, read as they
// arrive from a computer: the whole answer and each field are bounded, and
// the first refusal is kept (every later call fails with it).
class NulRecordReader {
public:
    virtual ~NulRecordReader() = default;
    bool feed(std::string_view bytes);
    // After the answer ended: true when it ended on a whole record.
    bool finish();
    const std::string& error() const { return error_; }

protected:
    // `tooLong` is the refusal of an answer beyond the listing limit.
    NulRecordReader(size_t fields, std::string computer, std::string tooLong);
    bool refuse(std::string text);
    // "Unexpected listing from" the computer.
    bool unexpected();
    // One whole record, in `fields_`; false refuses the answer.
    virtual bool record() = 0;

    std::vector<std::string> fields_;
    const std::string computer_;

private:
    const std::string tooLong_;
    std::string pending_;
    size_t field_ = 0;
    size_t received_ = 0;
    std::string error_;
};

// Reads `find -printf '%y\0%s\0%T@\0%p\0'` as it arrives and builds the
// item list in listing order (each folder before what it holds), refusing
// the plan at the first thing a job could not carry.
class ListingReader final : public NulRecordReader {
public:
    ListingReader(const std::vector<CopySource>& sources, std::string computer);

    std::vector<transfers::Item> takeItems() { return std::move(items_); }
    // Links, devices, pipes and sockets: how many, and the first few.
    size_t leftOutCount() const { return leftOutCount_; }
    const std::vector<std::string>& leftOut() const { return leftOut_; }

private:
    bool record() override;

    const std::vector<CopySource>& sources_;
    size_t current_ = 0;
    std::unordered_set<std::string> destinations_;
    std::vector<transfers::Item> items_;
    std::vector<std::string> leftOut_;
    size_t leftOutCount_ = 0;
};

// What the destination holds at a planned item's destination path:
// find's type letter ('d', 'f', 'l', ...) and size.
struct Existing {
    char type = 0;
    int64_t size = 0;
};

// Reads `find -printf '%y\0%s\0%p\0'` of the destination and keeps the
// entries at the destinations of `items` (paths "./" + destination).
class DestinationReader final : public NulRecordReader {
public:
    DestinationReader(const std::vector<transfers::Item>& items, std::string computer);
    // By destination path.
    std::unordered_map<std::string, Existing> take() { return std::move(found_); }

private:
    bool record() override;

    std::unordered_set<std::string_view> wanted_;
    std::unordered_map<std::string, Existing> found_;
};

// What becomes of an item, once the destination has been looked at.
enum class Fate {
    copy,          // nothing there: copied
    alreadyThere,  // the same folder, or a file of the same content: skipped
    compare,       // a file of the same size: its digests decide
    occupied,      // anything else: planned, and the worker refuses it
};

std::vector<Fate> fatesOf(const std::vector<transfers::Item>& items,
                          const std::unordered_map<std::string, Existing>& existing);

// `sha256sum -z` output: digest by path (as given, "./" + path). Lines for
// files that could not be read are missing; anything else malformed makes
// the whole answer unusable.
std::optional<std::unordered_map<std::string, std::string>> parseDigests(std::string_view out);

struct PlannedJob {
    std::vector<transfers::Item> items;
    // Earlier jobs that create folders this one fills: it is written only
    // once they completed on the destination.
    std::vector<int64_t> after;
    int64_t bytes = 0;
    int64_t files = 0;
};

struct CopyPlan {
    std::vector<PlannedJob> jobs;
    int64_t items = 0, files = 0, bytes = 0;
    int64_t skippedItems = 0, skippedBytes = 0;
    // Destination paths taken by something else, each planned alone.
    std::vector<std::string> occupied;
};

// Cuts `items` (listing order) into jobs. Folders come first, shallowest
// first, then files in listing order; when the whole copy does not fit in
// one job, folders and files never share one, so the files wait only for
// the quick folder jobs. Occupied items go last, each a job of its own (so
// each refusal names its own item and holds back nothing else), followed
// by what lies below an occupied folder.
CopyPlan cutIntoJobs(std::vector<transfers::Item> items, const std::vector<Fate>& fates, const JobLimits& limits);

// "%a %b %S\n" of `stat -f`: blocks free to users, all blocks, and the
// block size.
struct FreeSpace {
    int64_t blocks = 0;
    int64_t totalBlocks = 0;
    int64_t blockSize = 0;
    int64_t bytes() const { return blocks * blockSize; }
    int64_t totalBytes() const { return totalBlocks * blockSize; }
};
std::optional<FreeSpace> parseFreeSpace(std::string_view out);

// The space a plan takes on a file system of `blockSize`: every file
// rounded up to whole blocks, a block for each folder.
int64_t spaceNeeded(const CopyPlan& plan, int64_t blockSize);
// Kept free beyond the plan: 1% of what it needs (file system metadata:
// extents, directory entries, what block rounding does not show), plus
// room for the workers' records and the job files and so that the copy
// never fills the disk to its last block: 64 MiB, or 2% of a file system
// smaller than 3.2 GiB.
int64_t spaceMargin(int64_t needed, const FreeSpace& space);

}  // namespace fenn::phone
