// How a served search reaches the phone: a feed file replaced whole at every
// publication, and page files that are written once, named by the feed's
// cursor and a random token, and deleted only after two newer "ready" feeds.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "transfers/search/request.hpp"
#include "transfers/store.hpp"

namespace fenn::transfers {

// Feed statuses.
namespace feed {
inline constexpr std::string_view indexing = "indexing";
inline constexpr std::string_view ready = "ready";
inline constexpr std::string_view limited = "limited";
inline constexpr std::string_view unavailable = "unavailable";
}  // namespace feed

inline constexpr size_t kPageMaxItems = 512;
inline constexpr size_t kPageMaxBytes = 1048576;

// The feed file: the ID followed by searchName("-feed.json").
struct searchFeed {
    int64_t Version = 1;
    std::string ID;
    std::string RequestID;
    std::string Path;
    std::string Cursor;
    std::string Base;
    bool Full = false;
    int64_t CheckedAt = kZeroTimeMillis;
    std::string Status;
    std::vector<std::string> Pages;

    static constexpr auto jsonFields() {
        return std::tuple{json::field<&searchFeed::Version>("version"),
                          json::field<&searchFeed::ID>("id"),
                          json::field<&searchFeed::RequestID>("requestID"),
                          json::field<&searchFeed::Path>("path"),
                          json::field<&searchFeed::Cursor>("cursor"),
                          json::field<&searchFeed::Base>("base"),
                          json::field<&searchFeed::Full>("full"),
                          json::field<&searchFeed::CheckedAt>("checkedAt"),
                          json::field<&searchFeed::Status>("status"),
                          json::field<&searchFeed::Pages>("pages")};
    }
};

// One page file: entries to insert or replace and paths to delete, each in
// ascending byte order.
struct searchPage {
    std::vector<searchEntry> Entries;
    std::vector<std::string> Removed;

    static constexpr auto jsonFields() {
        return std::tuple{json::field<&searchPage::Entries>("entries"), json::field<&searchPage::Removed>("removed")};
    }
};

// The service's state of one served search. Listings are shared, never
// changed once made: `delivered` is usually the very listing `current` was.
struct searchScope {
    searchRequest request;
    std::shared_ptr<const searchListing> current;    // null until a scan succeeds
    std::shared_ptr<const searchListing> delivered;  // as of the last "ready" feed
    std::string cursor;  // of the last "ready" feed
    std::string served;  // the RequestID the last feed answered; empty: a feed is due
    int64_t checked = kZeroTimeMillis;  // last successful scan, Unix milliseconds
    std::string issue;   // "", "limited" or "unavailable"
    std::vector<std::string> pages;
    std::vector<std::string> previousPages;
    // Whether `pages` hold the whole of `delivered` (the last "ready" feed
    // was full), and when they were written, Unix milliseconds: a full ask
    // of that very listing is answered with them again.
    bool pagesFull = false;
    int64_t pagesWritten = 0;
};

// 32 lower-case hexadecimal characters from the system's random source;
// without one no name or cursor is handed out.
Result<std::string> searchToken();

// What a page set carries: pointers into `current` and paths of
// `delivered`, valid while both listings live, each in ascending byte order
// of path.
struct searchChanges {
    std::vector<const searchEntry*> entries;
    std::vector<std::string_view> removed;
};

// Every entry of `current` when `full`; otherwise the entries that are new
// or differ from `delivered` (which may be null) and the paths it has that
// `current` lacks.
searchChanges searchDiff(const searchListing* delivered, const searchListing& current, bool full);

// A search's feed file, relative to the home.
std::string searchFeedFile(std::string_view id);

// How long a full page set may answer full asks again: half the age at
// which the service deletes page files, so that pages a feed names never
// age out under a phone that has just read it.
inline constexpr int64_t kPageReuseMillis = int64_t{12} * 3600 * 1000;

// Writes one feed for `scope` and brings the scope up to date with it; on
// failure the scope is as it was and the next call tries again. A full ask
// of the listing the last full feed carried (the same listing object, not
// merely an equal one: the service keeps the object while rescans find
// nothing new) names that feed's cursor and pages again and writes only
// the feed file, as long as the pages are younger than `reuseMillis` and
// all still there.
Status publishSearch(const Root& root, searchScope& scope, int64_t reuseMillis = kPageReuseMillis);

// Whether two listings hold the same entries, in whatever order.
bool sameListing(const searchListing& a, const searchListing& b);

}  // namespace fenn::transfers
