// One attempt of one copy job on this computer, in the role its job file
// gives it: connect to the other computer, agree on the plan, move the
// items, confirm the end, and leave a receipt that says what happened.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "transfers/config.hpp"
#include "transfers/jobs.hpp"
#include "transfers/store.hpp"
#include "transfers/wire.hpp"

namespace fenn::transfers {

// The close reason with which the service ends a job socket once the
// month's relayed bytes are spent.
inline constexpr uint16_t kAllowanceCloseCode = 1008;
inline constexpr std::string_view kAllowanceReason = "Relay allowance reached";

// SHA-256 of the job's item list exactly as the job file encodes it.
std::string planDigest(const Job& job);

// `job` has passed Job::validate. Returns the attempt's error, after
// writing the receipt that describes it. `transferring`, when set, is
// called once the plan is agreed, before the first item moves.
boost::asio::awaitable<Status> runJob(Context ctx, const Root& root, const Config& config, const Job& job,
                                      ConnectOptions options = {}, std::function<void()> transferring = {});

}  // namespace fenn::transfers
