// What a phone asks of the search service, and the bounded walk that lists a
// folder of the home for it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "transfers/config.hpp"
#include "transfers/store.hpp"

namespace fenn::transfers {

// Read limit of a request file.
inline constexpr int64_t kSearchRequestLimit = 16384;
// How far ahead a request may lapse: 8 days.
inline constexpr int64_t kSearchMaxLifetimeMillis = int64_t{691200} * 1000;
inline constexpr size_t kSearchMaxPath = 4096;
inline constexpr size_t kSearchMaxCursor = 64;

// Bounds of one scan.
inline constexpr int kScanMaxDepth = 64;
inline constexpr int kScanMaxDirectories = 20000;
inline constexpr size_t kScanMaxDirectoryEntries = 200000;
inline constexpr size_t kScanBatch = 256;
// The check callback runs before every this many entries of a directory.
inline constexpr size_t kScanCheckEvery = 64;

// What one entry costs, held in a listing or written into a page: its path
// plus a fixed share for the rest (the entry record, the path's own heap
// block, the listing's spare room; in a page, the JSON around the path).
inline constexpr size_t kSearchEntryOverhead = 128;
inline constexpr size_t searchEntryCost(size_t pathBytes) { return pathBytes + kSearchEntryOverhead; }
// The byte budget of all listings held at once, beside the entry budget.
// Ordinary folders at the full entry budget cost 31-36 MiB (mean paths of
// 33-61 bytes), so this leaves them untouched up to a mean path of about
// 120 bytes, while folders of very long paths stop at it: a search holds
// at most three listings at a moment (the delivered one, the current one
// and the scan under way), well under 256 MB.
inline constexpr size_t kSearchByteBudget = size_t{48} << 20;

// The request file the phone writes: the ID followed by ".search.json".
struct searchRequest {
    int64_t Version = 0;
    std::string ID;
    std::string DeviceID;
    std::string PeerID;
    std::string Path;
    bool IncludeHidden = false;
    bool Enabled = false;
    int64_t ExpiresAt = 0;  // Unix milliseconds
    std::string RequestID;
    std::string Cursor;

    // Whether this worker may serve the request at `nowMillis`.
    bool valid(const Config& config, int64_t nowMillis) const;

    static constexpr auto jsonFields() {
        return std::tuple{json::field<&searchRequest::Version>("version"),
                          json::field<&searchRequest::ID>("id"),
                          json::field<&searchRequest::DeviceID>("deviceID"),
                          json::field<&searchRequest::PeerID>("peerID"),
                          json::field<&searchRequest::Path>("path"),
                          json::field<&searchRequest::IncludeHidden>("includeHidden"),
                          json::field<&searchRequest::Enabled>("enabled"),
                          json::field<&searchRequest::ExpiresAt>("expiresAt"),
                          json::field<&searchRequest::RequestID>("requestID"),
                          json::field<&searchRequest::Cursor>("cursor")};
    }
};

inline constexpr std::string_view kEntryDirectory = "directory";
inline constexpr std::string_view kEntryFile = "file";

// One item below the requested folder.
struct searchEntry {
    std::string Path;  // relative to the folder, "/"-separated
    std::string Type;  // "directory" or "file"
    int64_t Size = 0;  // 0 for a directory
    int64_t Modified = 0;  // whole Unix seconds, rounded down

    bool operator==(const searchEntry&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{json::field<&searchEntry::Path>("path"),
                          json::field<&searchEntry::Type>("type"),
                          json::field<&searchEntry::Size>("size"),
                          json::field<&searchEntry::Modified>("modified")};
    }
};

// A folder's listing: every entry below it once, in the order the walk
// met them. Order matters only to a feed's pages, which sort what they
// carry; a rescan every minute should not pay for a sort.
using searchListing = std::vector<searchEntry>;

// ".search" followed by `kind`: a search's request file is its ID followed
// by searchName(".json"), its feed file its ID followed by
// searchName("-feed.json").
std::string searchName(std::string_view kind);

// Receives the home-relative path of every directory read and the number
// of its entries, before any of its subdirectories is read.
using ScanDirectoryCallback = std::function<void(std::string_view homePath, size_t entries)>;
// Asked before every directory and every 64th entry; an error ends the scan
// with that very error.
using ScanCheckCallback = std::function<Status()>;

// Lists request.Path below the home, depth first, never following a link:
// hidden names only with request.IncludeHidden, never the skip names or a
// name with a backslash, ":" or NUL, only directories and plain files.
// The listing holds at most `limit` entries and costs at most `byteLimit`
// (searchEntryCost of each path, summed). Any bound reached gives
// errNeedsReview, a failure of the file system
// below the folder ends the scan with that failure, and the end of `ctx`
// with its error; no partial listing is ever returned. Blocking: run it on
// the blocking pool.
Result<searchListing> scanSearchLimit(const Context& ctx, const Root& home, const ScanDirectoryCallback& directory,
                                      size_t limit, const ScanCheckCallback& check, const searchRequest& request,
                                      size_t byteLimit = kSearchByteBudget);

// What a listing costs against the byte budget.
size_t searchListingCost(const searchListing& listing);

}  // namespace fenn::transfers
