// The search service: once a second it reads the phone's search requests,
// serves at most 16 of them for pairings the connection service still
// lists, keeps their listings fresh (after a change seen by the directory
// watcher, or once a minute) and publishes a feed whenever the phone asks
// again. All scanning and publishing waits while a transfer runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "transfers/config.hpp"
#include "transfers/search/request.hpp"
#include "transfers/store.hpp"

namespace fenn::transfers {

class WorkerEvents;

inline constexpr size_t kSearchRequestsPerTick = 512;
inline constexpr size_t kMaxSearchScopes = 16;
inline constexpr size_t kSearchEntryBudget = 200000;
inline constexpr size_t kMaxWatchedDirectories = 32;
inline constexpr size_t kMaxWatchWeight = 160;

// The service's clock. Tests shorten it; the product keeps the defaults.
struct SearchOptions {
    std::chrono::milliseconds tick{1000};
    std::chrono::milliseconds peerInterval{30000};  // between peer lookups
    std::chrono::milliseconds rescanInterval{60000};
    std::chrono::milliseconds changeDelay{3000};  // after the previous rescan
    std::chrono::milliseconds scanDeadline{20000};
    std::chrono::milliseconds pageAge{24 * 3600 * 1000};
    size_t byteBudget = kSearchByteBudget;  // over all listings, as searchListingCost counts
    bool watch = true;  // false: changes are seen by the periodic rescan alone
};

// Runs until `ctx` ends. `home` is the worker's home root and outlives the
// call; `busy` is the worker's count of running transfers, only read here.
boost::asio::awaitable<void> runSearch(Context ctx, const Root& home, Config config, const std::atomic<int32_t>* busy,
                                       SearchOptions options = {}, WorkerEvents* events = nullptr);

// The pairing IDs the connection service lists for this computer, asked
// within 5 seconds. errNeedsReview for an address the lookup may not use,
// an answer other than 200 or one larger than 64 KiB; a transport or
// decoding failure as it came.
boost::asio::awaitable<Result<std::set<std::string>>> searchPeers(Context ctx, Config config);

}  // namespace fenn::transfers
