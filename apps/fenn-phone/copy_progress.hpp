// The one progress line of a copy and its machine-readable twin: how much
// of the whole copy is done, the current rate and the time left.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json.hpp"

namespace fenn::phone {

struct CopyTotals {
    int64_t files = 0, totalFiles = 0;
    int64_t items = 0, totalItems = 0;
    int64_t bytes = 0, totalBytes = 0;
};

// The rate over the last few seconds of samples.
class RateMeter {
public:
    using Clock = std::chrono::steady_clock;
    explicit RateMeter(std::chrono::milliseconds window = std::chrono::seconds(10)) : window_(window) {}
    void add(Clock::time_point at, int64_t files, int64_t bytes);
    // Nothing until the samples span at least a second.
    std::optional<double> bytesPerSecond() const;
    std::optional<double> filesPerSecond() const;

private:
    struct Sample {
        Clock::time_point at;
        int64_t files, bytes;
    };
    std::optional<double> rate(int64_t Sample::*what) const;
    std::chrono::milliseconds window_;
    std::deque<Sample> samples_;
};

// Whichever of the bytes and the files left takes longer at its rate;
// nothing while neither rate is known.
std::optional<int64_t> secondsLeft(const CopyTotals& totals, const RateMeter& rate);
// "45s", "3m 05s", "2h 10m".
std::string humanDuration(int64_t seconds);
// "120/25004 files  12.0 MiB/3.2 GiB  4.0 MiB/s  400 files/s  2m 10s left"
std::string progressLine(const CopyTotals& totals, const RateMeter& rate);

// --json: one record per update, and the summary at the end.
struct ProgressRecord {
    std::string Kind = "progress";
    std::string Copy;
    int64_t Files = 0, TotalFiles = 0, Items = 0, TotalItems = 0, Bytes = 0, TotalBytes = 0;
    int64_t BytesPerSecond = 0, FilesPerSecond = 0;
    int64_t SecondsLeft = -1;  // -1 while it cannot be told
    int64_t Jobs = 0, JobsEnded = 0, JobsRunning = 0;

    static constexpr auto jsonFields() {
        return std::tuple{json::field<&ProgressRecord::Kind>("kind"),
                          json::field<&ProgressRecord::Copy>("copy"),
                          json::field<&ProgressRecord::Files>("files"),
                          json::field<&ProgressRecord::TotalFiles>("totalFiles"),
                          json::field<&ProgressRecord::Items>("items"),
                          json::field<&ProgressRecord::TotalItems>("totalItems"),
                          json::field<&ProgressRecord::Bytes>("bytes"),
                          json::field<&ProgressRecord::TotalBytes>("totalBytes"),
                          json::field<&ProgressRecord::BytesPerSecond>("bytesPerSecond"),
                          json::field<&ProgressRecord::FilesPerSecond>("filesPerSecond"),
                          json::field<&ProgressRecord::SecondsLeft>("secondsLeft"),
                          json::field<&ProgressRecord::Jobs>("jobs"),
                          json::field<&ProgressRecord::JobsEnded>("jobsEnded"),
                          json::field<&ProgressRecord::JobsRunning>("jobsRunning")};
    }
};

ProgressRecord progressRecord(const std::string& copy, const CopyTotals& totals, const RateMeter& rate);

struct FailedItem {
    std::string Source;
    std::string Destination;
    std::string Job;
    std::string Error;

    static constexpr auto jsonFields() {
        return std::tuple{json::field<&FailedItem::Source>("source"), json::field<&FailedItem::Destination>("destination"),
                          json::field<&FailedItem::Job>("job"), json::field<&FailedItem::Error>("error")};
    }
};

struct SummaryRecord {
    std::string Kind = "summary";
    std::string Copy;
    std::string Status;
    int64_t Copied = 0, CopiedBytes = 0, AlreadyThere = 0, Failed = 0, NotCopied = 0;
    std::vector<FailedItem> Failures;

    static constexpr auto jsonFields() {
        return std::tuple{json::field<&SummaryRecord::Kind>("kind"),
                          json::field<&SummaryRecord::Copy>("copy"),
                          json::field<&SummaryRecord::Status>("status"),
                          json::field<&SummaryRecord::Copied>("copied"),
                          json::field<&SummaryRecord::CopiedBytes>("copiedBytes"),
                          json::field<&SummaryRecord::AlreadyThere>("alreadyThere"),
                          json::field<&SummaryRecord::Failed>("failed"),
                          json::field<&SummaryRecord::NotCopied>("notCopied"),
                          json::field<&SummaryRecord::Failures>("failures")};
    }
};

}  // namespace fenn::phone
