// One attempt of one link download: recover what an earlier run left half
// done, fetch the link into a partial file beside the destination while
// hashing it, verify it from disk, publish it under the destination name
// with a hard link (which never replaces anything), and tell the phone how
// it went through the receipt.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "transfers/download/client.hpp"
#include "transfers/download/guard.hpp"
#include "transfers/store.hpp"

namespace fenn::transfers {

inline constexpr int64_t kMaxDownloadBytes = int64_t{100} << 30;

namespace downloadText {
inline constexpr std::string_view destination =
    "The destination changed or cannot save safely. Choose another name or folder.";
inline constexpr std::string_view cancelled = "Download cancelled.";
inline constexpr std::string_view waiting = "Waiting for Fenn on the computer.";
}  // namespace downloadText

// The progress record of a download, ID ".download.state.json".
struct downloadState {
    int64_t Attempt = 0;  // set by the download service, never by an attempt
    std::string Partial;  // the partial file's plain name in the destination's folder
    std::string Digest;   // SHA-256 of the finished file, lower-case hex
    int64_t Size = 0;
    bool Publishing = false;  // verified; being, or already, linked under the destination name
    bool Completed = false;   // the destination holds the verified file

    static constexpr auto jsonFields() {
        return std::tuple{json::field<&downloadState::Attempt>("attempt"),
                          json::field<&downloadState::Partial>("partial", json::omitEmpty),
                          json::field<&downloadState::Digest>("digest", json::omitEmpty),
                          json::field<&downloadState::Size>("size"),
                          json::field<&downloadState::Publishing>("publishing"),
                          json::field<&downloadState::Completed>("completed")};
    }
};

// Runs one attempt of `request`, which passed `validate`. The final receipt
// is written before it returns, so the error only informs the caller.
// Cancelling `ctx` stops the attempt.
// `request` is taken by value: the attempt outlives its caller's temporaries.
boost::asio::awaitable<Status> runDownload(Context ctx, const Root& root, DownloadClient& client, DownloadJob request);

}  // namespace fenn::transfers
