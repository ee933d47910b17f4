// The download service: once a second it reads the phone's download
// requests, answers the ones it refuses or the phone cancelled, applies the
// phone's retries, and runs at most two downloads at a time for pairings
// the connection service still lists. While anything is pending or running
// it asks the connection service for those pairings every few seconds, and
// stops the downloads whose request went away or whose phone was unpaired.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "transfers/config.hpp"
#include "transfers/download/client.hpp"
#include "transfers/store.hpp"

namespace fenn::transfers {

class WorkerEvents;

inline constexpr int kMaxRunningDownloads = 2;

namespace downloadText {
inline constexpr std::string_view unreadableRecord = "The saved download record cannot be read. Start a new download.";
}  // namespace downloadText

// Makes the client all attempts share. Only tests supply one; empty means
// the program's own `downloadClient()`.
using DownloadClientFactory = std::function<std::shared_ptr<DownloadClient>()>;

// Runs until `ctx` ends, or earlier when the worker directory cannot be
// listed or the connection service's address is refused. `home` is the
// worker's home root and outlives the call; `downloads` is the worker's
// count of running downloads, one up per attempt started and one down per
// attempt ended. Every attempt has ended when this returns.
boost::asio::awaitable<void> runDownloads(Context ctx, const Root& home, Config config,
                                          std::atomic<int32_t>* downloads, DownloadClientFactory makeClient = {},
                                          WorkerEvents* events = nullptr);

}  // namespace fenn::transfers
