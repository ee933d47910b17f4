// The transfer worker: once a second it looks at the worker directory,
// announces itself, applies the phone's retry and cancel requests, and
// starts the copy jobs that are due, at most four at a time. Everything it
// knows about a job it reads back from the job's files.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "transfers/config.hpp"
#include "transfers/download/service.hpp"
#include "transfers/events.hpp"
#include "transfers/jobs.hpp"
#include "transfers/search/service.hpp"
#include "transfers/wire.hpp"

namespace fenn::transfers {

inline constexpr int kMaxRunningJobs = 4;

// The worker status file the phone reads.
struct capabilities {
    std::string DeviceID;
    int64_t Downloads = 1;
    int64_t Search = 1;
    std::string Service;
    int64_t Transferring = 0;
    int64_t UpdatedAt = 0;
    int64_t Version = 1;

    static constexpr auto jsonFields() {
        return std::tuple{json::field<&capabilities::DeviceID>("deviceID"),
                          json::field<&capabilities::Downloads>("downloads"),
                          json::field<&capabilities::Search>("search"),
                          json::field<&capabilities::Service>("service"),
                          json::field<&capabilities::Transferring>("transferring"),
                          json::field<&capabilities::UpdatedAt>("updatedAt"),
                          json::field<&capabilities::Version>("version")};
    }
};

// The two counters the worker shares with its services.
struct WorkerCounters {
    std::atomic<int32_t> downloads{0};  // running downloads
    std::atomic<int32_t> busy{0};       // downloads plus transferring copy jobs
};

// What tests may change; the product keeps the defaults.
struct WorkerOptions {
    std::chrono::milliseconds tick{1000};
    std::chrono::milliseconds restartSpacing{3000};
    // How long a destination holding every item keeps meeting for the
    // source's "finished" before taking it as sent.
    std::chrono::milliseconds completionLinger{std::chrono::minutes(10)};
    ConnectOptions connect;
    WorkerCounters* counters = nullptr;  // null: the worker's own
    SearchOptions search;
    // Tests only: the client downloads use (one that reaches servers on
    // loopback). The program never sets it.
    DownloadClientFactory downloadClient;
    // Tests only: what an attempt runs in place of the copy job itself.
    std::function<boost::asio::awaitable<Status>(Context, const Job&)> attempt;
    // Hears what the worker and its services do; outlives `Run`.
    WorkerEvents* events = nullptr;
};

// Runs until `ctx` is cancelled; an error when the worker cannot start or
// cannot keep its own files.
boost::asio::awaitable<Status> Run(Context ctx, Config config, WorkerOptions options = {});

}  // namespace fenn::transfers
