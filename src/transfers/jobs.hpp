// Copy-job records: the job file the phone writes, the progress record and
// the receipt the worker writes back, and the check a job must pass.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "transfers/config.hpp"

namespace fenn::transfers {

// Receipt status words.
namespace receipt {
inline constexpr std::string_view waiting = "waiting";
inline constexpr std::string_view transferring = "transferring";
inline constexpr std::string_view completed = "completed";
inline constexpr std::string_view attention = "attention";
inline constexpr std::string_view cancelled = "cancelled";

// Whether a status ends what the job or download does until a retry
// ("completed" ends it for good).
constexpr bool isFinal(std::string_view status) { return status == completed || status == attention || status == cancelled; }

inline constexpr std::string_view reconnectText = "Waiting for the computers to reconnect.";
inline constexpr std::string_view allowanceText =
    "Usage allowance reached. Retry after the connection service\u2019s monthly allowance resets.";
inline constexpr std::string_view cancelledText = "Copy cancelled.";
inline constexpr std::string_view cancelledRunningText = "Copy cancelled. Completed files are preserved.";
}  // namespace receipt

// Item status words.
namespace item {
inline constexpr std::string_view creating = "creating";
inline constexpr std::string_view receiving = "receiving";
inline constexpr std::string_view publishing = "publishing";
inline constexpr std::string_view completed = "completed";
}  // namespace item

inline constexpr std::string_view kRoleSource = "source";
inline constexpr std::string_view kRoleDestination = "destination";
inline constexpr std::string_view kTypeFile = "file";
inline constexpr std::string_view kTypeDirectory = "directory";

inline constexpr size_t kMaxItems = 10000;
inline constexpr int64_t kMaxItemSize = int64_t{1} << 50;
inline constexpr int64_t kMaxJobSize = int64_t{1} << 52;

struct Item {
    std::string ID;
    std::string Source;
    std::string Destination;
    std::string Type;
    int64_t Size = 0;
    int64_t Modified = 0;  // whole Unix seconds

    static constexpr auto jsonFields() {
        return std::tuple{json::field<&Item::ID>("id"),
                          json::field<&Item::Source>("source"),
                          json::field<&Item::Destination>("destination"),
                          json::field<&Item::Type>("type"),
                          json::field<&Item::Size>("size"),
                          json::field<&Item::Modified>("modified")};
    }
};

struct Job {
    int64_t Version = 0;
    std::string ID;
    std::string DeviceID;
    std::string PeerID;
    std::string OtherDeviceID;
    std::string Role;
    std::string Ticket;
    std::string Key;
    std::vector<Item> Items;

    // None if the worker configured by `config` may run this job, otherwise
    // errNeedsReview. Reads nothing from disk.
    Status validate(const Config& config) const;

    static constexpr auto jsonFields() {
        return std::tuple{json::field<&Job::Version>("version"),
                          json::field<&Job::ID>("id"),
                          json::field<&Job::DeviceID>("deviceID"),
                          json::field<&Job::PeerID>("peerID"),
                          json::field<&Job::OtherDeviceID>("otherDeviceID"),
                          json::field<&Job::Role>("role"),
                          json::field<&Job::Ticket>("ticket"),
                          json::field<&Job::Key>("key"),
                          json::field<&Job::Items>("items")};
    }
};

struct itemState {
    std::string Status;
    std::string Digest;   // SHA-256 of the received content, lower-case hex
    std::string Partial;  // the part file's name in the destination directory

    static constexpr auto jsonFields() {
        return std::tuple{json::field<&itemState::Status>("status"),
                          json::field<&itemState::Digest>("digest", json::omitEmpty),
                          json::field<&itemState::Partial>("partial", json::omitEmpty)};
    }
};

struct state {
    int64_t Attempt = 0;
    bool SourceAcknowledged = false;
    std::map<std::string, itemState> Items;

    static constexpr auto jsonFields() {
        return std::tuple{json::field<&state::Attempt>("attempt"),
                          json::field<&state::SourceAcknowledged>("sourceAcknowledged"),
                          json::field<&state::Items>("items")};
    }
};

struct Receipt {
    int64_t Attempt = 0;
    std::string ID;
    std::string Status;
    int64_t Bytes = 0;
    int64_t TotalBytes = 0;
    int64_t CompletedItems = 0;
    int64_t UpdatedAt = 0;  // Unix milliseconds
    std::string Error;

    bool isFinal() const { return receipt::isFinal(Status); }

    static constexpr auto jsonFields() {
        return std::tuple{json::field<&Receipt::Attempt>("attempt"),
                          json::field<&Receipt::ID>("id"),
                          json::field<&Receipt::Status>("status"),
                          json::field<&Receipt::Bytes>("bytes"),
                          json::field<&Receipt::TotalBytes>("totalBytes"),
                          json::field<&Receipt::CompletedItems>("completedItems"),
                          json::field<&Receipt::UpdatedAt>("updatedAt"),
                          json::field<&Receipt::Error>("error", json::omitEmpty)};
    }
};

// The retry file: the attempt number the phone asks for.
struct retryRecord {
    int64_t Attempt = 0;

    static constexpr auto jsonFields() { return std::tuple{json::field<&retryRecord::Attempt>("attempt")}; }
};

// The receipt describing `progress` for `job` with the given status and
// error text, stamped now. Sizes are the job's planned sizes.
Receipt summary(const state& progress, std::string_view status, std::string_view error, const Job& job);

}  // namespace fenn::transfers
