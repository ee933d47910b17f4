// One item of a copy job, moved over the job channel: the source sends a
// file it has checked against the plan, the destination receives it into a
// hidden part file, verifies it and publishes it by hard link, recording
// every step first so that a later attempt can tell what was left half-done.
// Nothing is ever overwritten.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "transfers/jobs.hpp"
#include "transfers/store.hpp"
#include "transfers/wire.hpp"

namespace fenn::transfers {

inline constexpr size_t kChunkBytes = 32768;
inline constexpr std::chrono::milliseconds kProgressInterval{500};

// Writes the progress record (and, when it says so, the receipt).
using SaveState = std::function<boost::asio::awaitable<Status>()>;
// Reports the bytes of the arriving file received so far.
using ReportProgress = std::function<boost::asio::awaitable<Status>(int64_t bytes)>;

boost::asio::awaitable<Status> sendItem(Channel& channel, const Root& root, const Item& item);

boost::asio::awaitable<Status> receiveItem(Channel& channel, const Root& root, state& progress,
                                           const SaveState& saveState, const ReportProgress& reportProgress,
                                           const Job& job, const Item& item);

// errNeedsReview unless the plain file `name` in `directory` has `size`
// bytes and the SHA-256 `digest`. Reads the whole file: call it from the
// blocking pool.
Status verify(const Root& directory, std::string_view name, int64_t size, std::string_view digest);

// A cancelled job's files still arriving: the part files its progress
// record names for items left "receiving", where each carries its item's
// prefix, go (a crashed attempt left them, and no later one will come).
// Blocking: call it from the blocking pool.
void removeReceivingParts(const Root& root, const Job& job, const state& progress);

// ".fenn-<job>-<item>-": every part file of the item starts with it.
std::string partPrefix(std::string_view jobID, std::string_view itemID);

}  // namespace fenn::transfers
