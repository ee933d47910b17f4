/*
 * Turns what the two computers answer into a copy plan. Bytes arriving in pieces of arbitrary
 * length are split into records, which become the source's items and a map of what already lies at
 * their destinations. Matching the two gives each item a fate, with digests parsed separately for
 * files of equal size, and the cutter groups what is still to be copied into jobs linked by the
 * folders they need. Cutting relies on listing order, a folder before what it holds. The last
 * functions work out the free space a plan needs.
 */
#include "copy_plan.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "phone_tools.hpp"
#include "transfers/store.hpp"

namespace fenn::phone {
namespace {

namespace tr = fenn::transfers;

constexpr size_t kMaxListingField = 64 * 1024;
constexpr size_t kMaxLeftOut = 100000;
constexpr size_t kLeftOutShown = 20;

// Accepts plain digits only, so a sign, a point or a space gives nullopt. At most 18 digits are
// taken: the largest, 10^18 - 1, fits in int64_t, so the loop cannot overflow.
std::optional<int64_t> number(std::string_view text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    int64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

// "a/b/c" gives "a/b", and a name without a slash gives an empty view. The result points into the
// argument, which must outlive it.
std::string_view parentOf(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

size_t depthOf(std::string_view path) { return static_cast<size_t>(std::count(path.begin(), path.end(), '/')); }

bool isDirectory(const tr::Item& item) { return item.Type == tr::kTypeDirectory; }

}  // namespace

// ---- records of NUL-terminated fields ----

NulRecordReader::NulRecordReader(size_t fields, std::string computer, std::string tooLong)
    : fields_(fields), computer_(std::move(computer)), tooLong_(std::move(tooLong)) {}

// Returns false in every case, so callers can refuse and leave in one statement.
bool NulRecordReader::refuse(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
}

bool NulRecordReader::unexpected() { return refuse("Unexpected listing from " + computer_); }

// A chunk may end in the middle of a field or a record. The unfinished field waits in pending_ and
// the position within the record in field_, so "f\0" "12" "3\0" still yields the fields "f" and
// "123".
bool NulRecordReader::feed(std::string_view bytes) {
    if (!error_.empty()) return false;
    received_ += bytes.size();
    if (received_ > kMaxListingBytes) return refuse(tooLong_);
    pending_ += bytes;
    size_t start = 0;
    for (;;) {
        const size_t end = pending_.find('\0', start);
        if (end == std::string::npos) break;
        fields_[field_++] = pending_.substr(start, end - start);
        start = end + 1;
        if (field_ == fields_.size()) {
            field_ = 0;
            if (!record()) return false;
        }
    }
    // Consumed bytes are dropped once per chunk rather than per field, which would move the rest
    // of the buffer each time.
    pending_.erase(0, start);
    if (pending_.size() > kMaxListingField) return unexpected();
    return true;
}

// Leftover bytes or a partly filled record mean the answer was cut short, so what was read must
// not pass for a complete listing.
bool NulRecordReader::finish() {
    if (!error_.empty()) return false;
    if (!pending_.empty() || field_ != 0) return unexpected();
    return true;
}

// ---- the source's listing ----

ListingReader::ListingReader(const std::vector<CopySource>& sources, std::string computer)
    : NulRecordReader(4, computer, "The listing of the sources on " + computer + " is too long"), sources_(sources) {}

bool ListingReader::record() {
    const std::string& type = fields_[0];
    const std::string& path = fields_[3];
    // Which source this entry belongs to: the sources never overlap, and
    // find lists them in order.
    std::optional<size_t> which;
    // The search starts at the last matched source, so an entry of an earlier source is refused as
    // out of order. The '/' test keeps source "docs" from claiming "./docs2/a".
    for (size_t k = current_; k < sources_.size() && !which; ++k) {
        const std::string start = "./" + sources_[k].path;
        if (path == start || (path.starts_with(start) && path[start.size()] == '/')) which = k;
    }
    if (!which) return unexpected();
    current_ = *which;
    const CopySource& source = sources_[*which];
    const std::string relative = path.substr(2);
    if (type != "f" && type != "d") {
        // Every such entry counts towards the limit, but only the first few names are kept for
        // display.
        if (++leftOutCount_ > kMaxLeftOut)
            return refuse("The sources on " + computer_ + " hold too many entries that are neither files nor folders");
        if (leftOut_.size() < kLeftOutShown) leftOut_.push_back(relative);
        return true;
    }
    if (!isValidUTF8(relative))
        return refuse("Refused: the name \"" + relative + "\" on " + computer_ + " is not valid UTF-8");
    tr::Item item;
    item.Source = relative;
    // Source "docs" going to "backup/docs" turns "./docs/a.txt" into "backup/docs" + "/a.txt". For
    // the source itself the suffix is empty, so it lands exactly on its destination.
    item.Destination = source.destination + path.substr(2 + source.path.size());
    item.Type = type == "f" ? std::string(tr::kTypeFile) : std::string(tr::kTypeDirectory);
    if (!tr::safePath(item.Source) || !tr::safePath(item.Destination))
        return refuse("Refused: \"" + relative + "\" on " + computer_ +
                      " is a name a copy job cannot carry (no \\ or :, no names Windows reserves)");
    if (items_.size() == kMaxCopyItems)
        return refuse("The sources hold more than " + std::to_string(kMaxCopyItems) +
                      " files and folders; one copy takes at most that many");
    // Whole seconds: the integer part of find's seconds.fraction.
    const std::string& modified = fields_[2];
    // "1700000000.25" is read as 1700000000. A time before 1970 starts with '-', which number()
    // rejects; that is why a failure here is reported as such, while a bad size counts as a
    // malformed answer.
    const auto seconds = number(std::string_view(modified).substr(0, modified.find('.')));
    const auto size = number(fields_[1]);
    if (!size) return unexpected();
    if (!seconds)
        return refuse("Refused: \"" + relative + "\" on " + computer_ +
                      " has a modification time a copy job cannot carry (before 1970)");
    item.Modified = *seconds;
    if (item.Type == tr::kTypeFile) {
        if (*size > tr::kMaxItemSize) return refuse("Refused: \"" + relative + "\" is larger than a copy job takes");
        item.Size = *size;
    }
    // Compared in lower case, so "A.txt" and "a.txt" in one folder are refused here instead of
    // colliding on a file system that ignores case.
    if (!destinations_.insert(lower(item.Destination)).second)
        return refuse("Refused: two items would land on \"" + item.Destination +
                      "\" (names that differ only in letter case count as one)");
    auto id = newUUID();
    if (!id) return refuse(id.error().text());
    item.ID = std::move(*id);
    items_.push_back(std::move(item));
    return true;
}

// ---- what the destination holds ----

DestinationReader::DestinationReader(const std::vector<tr::Item>& items, std::string computer)
    : NulRecordReader(3, computer, "The destination on " + computer + " holds too much to compare the copy with") {
    wanted_.reserve(items.size());
    // The set holds views into the items' strings, so the items must stay alive and unchanged
    // while the reader is in use.
    for (const auto& item : items) wanted_.insert(item.Destination);
}

// Entries at other paths are checked for form and then ignored, so memory grows with the planned
// items and not with the size of the destination.
bool DestinationReader::record() {
    const std::string& path = fields_[2];
    const auto size = number(fields_[1]);
    if (fields_[0].size() != 1 || !size || !path.starts_with("./")) return unexpected();
    if (auto it = wanted_.find(std::string_view(path).substr(2)); it != wanted_.end())
        found_[std::string(*it)] = Existing{fields_[0][0], *size};
    return true;
}

// The result runs parallel to `items`. Type letters are compared as found, so a symbolic link
// where a folder should go counts as occupied, even if it points to a folder. Equal size only
// earns a file Fate::compare; the digests are not looked at here.
std::vector<Fate> fatesOf(const std::vector<tr::Item>& items, const std::unordered_map<std::string, Existing>& existing) {
    std::vector<Fate> fates(items.size(), Fate::copy);
    for (size_t i = 0; i < items.size(); ++i) {
        const auto it = existing.find(items[i].Destination);
        if (it == existing.end()) continue;
        const Existing& there = it->second;
        if (isDirectory(items[i]))
            fates[i] = there.type == 'd' ? Fate::alreadyThere : Fate::occupied;
        else
            fates[i] = there.type == 'f' && there.size == items[i].Size ? Fate::compare : Fate::occupied;
    }
    return fates;
}

std::optional<std::unordered_map<std::string, std::string>> parseDigests(std::string_view out) {
    std::unordered_map<std::string, std::string> digests;
    while (!out.empty()) {
        const size_t end = out.find('\0');
        // The shortest valid line is 67 bytes: 64 hex digits, two separator characters and a path
        // of one character. An empty answer never gets here and gives an empty map, not nullopt.
        if (end == std::string_view::npos || end < 67) return std::nullopt;
        const std::string_view line = out.substr(0, end);
        const std::string_view hex = line.substr(0, 64);
        if (!std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
            return std::nullopt;
        if (line[64] != ' ' || (line[65] != ' ' && line[65] != '*')) return std::nullopt;
        digests[std::string(line.substr(66))] = std::string(hex);
        out.remove_prefix(end + 1);
    }
    return digests;
}

// ---- cutting into jobs ----

namespace {

// Appends items to the plan's last job while it is open. Jobs are created only when an item
// arrives, so closing twice in a row leaves no empty job behind.
class Cutter {
public:
    Cutter(CopyPlan& plan, const JobLimits& limits) : plan_(plan), limits_(limits) {}

    // Starts a new job for what follows, unless the last one is empty.
    void close() { open_ = false; }

    void add(tr::Item item) {
        const size_t encoded = json::encode(item).size() + 1;
        const int64_t bytes = isDirectory(item) ? 0 : item.Size;
        // Reaching a limit exactly is allowed; passing it closes the job. With 256 MiB per job,
        // 200 MiB followed by 100 MiB gives two jobs. The limits are not checked against the first
        // item of a new job, so a 300 MiB file still gets one, and the next item then opens
        // another.
        if (open_) {
            const PlannedJob& job = plan_.jobs.back();
            if (job.items.size() + 1 > limits_.items || (job.bytes + bytes > limits_.bytes && !job.items.empty()) ||
                encoded_ + encoded > limits_.encodedBytes)
                open_ = false;
        }
        if (!open_) {
            plan_.jobs.emplace_back();
            encoded_ = 0;
            open_ = true;
        }
        PlannedJob& job = plan_.jobs.back();
        encoded_ += encoded;
        job.bytes += bytes;
        if (!isDirectory(item)) ++job.files;
        job.items.push_back(std::move(item));
    }

    // Folders (shallowest first), then files; the two share a job only
    // when everything fits in one.
    void group(std::vector<tr::Item> folders, std::vector<tr::Item> files) {
        // A parent has fewer slashes than its children, so it is always created before them. The
        // stable sort keeps listing order within a depth.
        std::stable_sort(folders.begin(), folders.end(), [](const tr::Item& a, const tr::Item& b) {
            return depthOf(a.Destination) < depthOf(b.Destination);
        });
        size_t encoded = 0;
        int64_t bytes = 0;
        for (const auto* list : {&folders, &files}) {
            for (const auto& item : *list) {
                encoded += json::encode(item).size() + 1;
                bytes += item.Size;
            }
        }
        // Decided before anything is added. With 100 items per job, 10 folders and 90 files share
        // one job, while 30 folders and 90 files become a folder job and a file job.
        const bool oneJob = folders.size() + files.size() <= limits_.items && bytes <= limits_.bytes &&
                            encoded <= limits_.encodedBytes;
        close();
        for (auto& item : folders) add(std::move(item));
        if (!oneJob) close();
        for (auto& item : files) add(std::move(item));
        close();
    }

private:
    CopyPlan& plan_;
    const JobLimits& limits_;
    bool open_ = false;
    size_t encoded_ = 0;
};

}  // namespace

CopyPlan cutIntoJobs(std::vector<tr::Item> items, const std::vector<Fate>& fates, const JobLimits& limits) {
    CopyPlan plan;
    std::vector<tr::Item> folders, files, occupied, belowFolders, belowFiles;
    // Folders whose destination is taken: what lies below them waits for
    // them, after everything else.
    std::set<std::string, std::less<>> heldFolders;
    for (size_t i = 0; i < items.size(); ++i) {
        tr::Item& item = items[i];
        // Items beyond the end of `fates` are copied. So is one still marked Fate::compare, so the
        // caller has to settle those first.
        const Fate fate = i < fates.size() ? fates[i] : Fate::copy;
        if (fate == Fate::alreadyThere) {
            ++plan.skippedItems;
            plan.skippedBytes += item.Size;
            continue;
        }
        // Looking at the direct parent is enough because held folders pass the mark on: if "a" is
        // occupied, folder "a/b" is held too, and "a/b/c.txt" finds it there. This needs folders
        // to come before their contents.
        const bool below = heldFolders.contains(parentOf(item.Destination));
        if (isDirectory(item) && (below || fate == Fate::occupied)) heldFolders.insert(item.Destination);
        ++plan.items;
        plan.bytes += item.Size;
        if (!isDirectory(item)) ++plan.files;
        if (fate == Fate::occupied) {
            plan.occupied.push_back(item.Destination);
            occupied.push_back(std::move(item));
        } else if (below) {
            (isDirectory(item) ? belowFolders : belowFiles).push_back(std::move(item));
        } else {
            (isDirectory(item) ? folders : files).push_back(std::move(item));
        }
    }
    Cutter cutter(plan, limits);
    cutter.group(std::move(folders), std::move(files));
    for (auto& item : occupied) {
        cutter.close();
        cutter.add(std::move(item));
    }
    cutter.group(std::move(belowFolders), std::move(belowFiles));

    // Every item's folder is made by an earlier job or earlier in its own.
    std::unordered_map<std::string_view, int64_t> madeBy;
    for (size_t j = 0; j < plan.jobs.size(); ++j) {
        std::set<int64_t> after;
        // Parents are looked up before this job's own folders are recorded, so only earlier jobs
        // become dependencies. If job 0 makes "a" and job 1 holds "a/x", job 1 gets after = {0}. A
        // folder that already exists is in no job and adds nothing.
        for (const auto& item : plan.jobs[j].items) {
            if (auto it = madeBy.find(parentOf(item.Destination)); it != madeBy.end() && it->second != int64_t(j))
                after.insert(it->second);
        }
        for (const auto& item : plan.jobs[j].items) {
            if (isDirectory(item)) madeBy.emplace(item.Destination, static_cast<int64_t>(j));
        }
        plan.jobs[j].after.assign(after.begin(), after.end());
    }
    return plan;
}

// ---- free space ----

std::optional<FreeSpace> parseFreeSpace(std::string_view out) {
    // Without the final newline the answer may have been cut inside a number, which would still
    // parse, only smaller.
    if (!out.ends_with('\n')) return std::nullopt;
    out.remove_suffix(1);
    std::array<int64_t, 3> values{};
    for (size_t i = 0; i < values.size(); ++i) {
        const size_t end = i + 1 < values.size() ? out.find(' ') : out.size();
        if (end == std::string_view::npos) return std::nullopt;
        const auto value = number(out.substr(0, end));
        if (!value) return std::nullopt;
        values[i] = *value;
        out.remove_prefix(i + 1 < values.size() ? end + 1 : end);
    }
    const auto [blocks, total, size] = values;
    // A zero block size would make spaceNeeded divide by zero. As blocks never exceed total, the
    // overflow test on total below covers both products in FreeSpace.
    if (size == 0 || size > (int64_t{1} << 30) || blocks > total) return std::nullopt;
    if (total > std::numeric_limits<int64_t>::max() / size) return std::nullopt;
    return FreeSpace{blocks, total, size};
}

// With 4096-byte blocks, a file of 5000 bytes takes (5000 + 4095) / 4096 = 2 blocks, or 8192
// bytes, and an empty file takes none. Occupied items are counted as well, since they sit in jobs
// too.
int64_t spaceNeeded(const CopyPlan& plan, int64_t blockSize) {
    int64_t needed = 0;
    for (const auto& job : plan.jobs) {
        for (const auto& item : job.items) {
            if (isDirectory(item))
                needed += blockSize;
            else
                needed += (item.Size + blockSize - 1) / blockSize * blockSize;
        }
    }
    return needed;
}

// Needing 10 GiB on a 100 GiB file system keeps about 102 MiB + 64 MiB free; on one of 1 GiB the
// second part is about 20 MiB.
int64_t spaceMargin(int64_t needed, const FreeSpace& space) {
    return needed / 100 + std::min(int64_t{64} << 20, space.totalBytes() / 50);
}

}  // namespace fenn::phone
