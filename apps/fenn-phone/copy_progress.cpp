/*
 * Estimates how fast a copy runs and how long it still takes, and presents that as a line of text
 * or a record. Samples of the running totals go into a sliding window, whose two ends give the
 * byte and file rates. Both outputs draw on the same rates and the same estimate of the time left.
 */
#include "copy_progress.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "phone_tools.hpp"

namespace fenn::phone {

// The oldest sample goes only when the next one alone still spans the window. With a 10 s window
// and samples at 0, 5, 10 and 15 s, the one at 0 is dropped and 5 to 15 remains.
void RateMeter::add(Clock::time_point at, int64_t files, int64_t bytes) {
    samples_.push_back(Sample{at, files, bytes});
    while (samples_.size() > 2 && samples_.back().at - samples_[1].at >= window_) samples_.pop_front();
}

std::optional<double> RateMeter::rate(int64_t Sample::*what) const {
    if (samples_.size() < 2) return std::nullopt;
    const double span = std::chrono::duration<double>(samples_.back().at - samples_.front().at).count();
    // Under a second, a small step would give a wild rate.
    if (span < 1.0) return std::nullopt;
    return static_cast<double>(std::max<int64_t>(0, samples_.back().*what - samples_.front().*what)) / span;
}

std::optional<double> RateMeter::bytesPerSecond() const { return rate(&Sample::bytes); }
std::optional<double> RateMeter::filesPerSecond() const { return rate(&Sample::files); }

// The slower of the two measures decides: 100 MiB at 10 MiB/s takes 10 s, but 600 files at 20 per
// second take 30 s, so 30 is returned.
std::optional<int64_t> secondsLeft(const CopyTotals& totals, const RateMeter& rate) {
    const int64_t bytesLeft = std::max<int64_t>(0, totals.totalBytes - totals.bytes);
    const int64_t filesLeft = std::max<int64_t>(0, totals.totalFiles - totals.files);
    if (bytesLeft == 0 && filesLeft == 0) return 0;
    std::optional<double> longest;
    const auto consider = [&](int64_t left, std::optional<double> perSecond) {
        if (left == 0) return;
        // A measure without a usable rate is passed over, leaving the other to decide alone.
        if (!perSecond || *perSecond <= 0) return;
        longest = std::max(longest.value_or(0.0), static_cast<double>(left) / *perSecond);
    };
    consider(bytesLeft, rate.bytesPerSecond());
    consider(filesLeft, rate.filesPerSecond());
    if (!longest || *longest > 1e9) return std::nullopt;
    return static_cast<int64_t>(std::ceil(*longest));
}

// 59 gives "59s", 125 gives "2m 05s" and 3725 gives "1h 02m", dropping the seconds.
std::string humanDuration(int64_t seconds) {
    char text[32];
    if (seconds < 60)
        std::snprintf(text, sizeof text, "%llds", static_cast<long long>(seconds));
    else if (seconds < 3600)
        std::snprintf(text, sizeof text, "%lldm %02llds", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
    else
        std::snprintf(text, sizeof text, "%lldh %02lldm", static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds / 60 % 60));
    return text;
}

std::string progressLine(const CopyTotals& totals, const RateMeter& rate) {
    std::string line = std::to_string(totals.files) + "/" + std::to_string(totals.totalFiles) + " files  " +
                       humanBytes(totals.bytes) + "/" + humanBytes(totals.totalBytes) + "  ";
    const auto bytes = rate.bytesPerSecond();
    const auto files = rate.filesPerSecond();
    if (bytes && files) {
        line += humanBytes(static_cast<int64_t>(*bytes)) + "/s  " + std::to_string(std::llround(*files)) + " files/s  ";
    } else {
        line += "-/s  ";
    }
    const auto left = secondsLeft(totals, rate);
    line += left ? humanDuration(*left) + " left" : std::string("-- left");
    return line;
}

ProgressRecord progressRecord(const std::string& copy, const CopyTotals& totals, const RateMeter& rate) {
    ProgressRecord r;
    r.Copy = copy;
    r.Files = totals.files;
    r.TotalFiles = totals.totalFiles;
    r.Items = totals.items;
    r.TotalItems = totals.totalItems;
    r.Bytes = totals.bytes;
    r.TotalBytes = totals.totalBytes;
    r.BytesPerSecond = static_cast<int64_t>(rate.bytesPerSecond().value_or(0));
    r.FilesPerSecond = std::llround(rate.filesPerSecond().value_or(0));
    // -1 stands for an unknown time, as 0 means nothing is left.
    r.SecondsLeft = secondsLeft(totals, rate).value_or(-1);
    return r;
}

}  // namespace fenn::phone
