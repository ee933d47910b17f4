/*
 * Checks a job before it may run and sums up its progress for a receipt. Job::validate refuses the
 * whole job at the first bad field or item, with the same error for every cause. summary() walks
 * the job's items, not the progress entries, so an entry for an item outside the job counts for
 * nothing.
 */
#include "transfers/jobs.hpp"

#include <unordered_set>

#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "core/ids.hpp"
#include "transfers/store.hpp"

namespace fenn::transfers {
namespace {

// Folds ASCII letters only; other bytes, such as those of accented UTF-8 letters, stay as they
// are.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

Status Job::validate(const Config& config) const {
    const auto refuse = [] { return Status(fail(errNeedsReview)); };
    if (Version != 1 || !isDeviceID(ID) || DeviceID != config.DeviceID || !isDeviceID(PeerID)) return refuse();
    if (!isDeviceID(OtherDeviceID) || OtherDeviceID == DeviceID) return refuse();
    if (Role != kRoleSource && Role != kRoleDestination) return refuse();
    if (!isToken(Ticket)) return refuse();
    const auto key = base64Decode(Key, Base64::UrlRaw);
    if (!key || key->size() != 32) return refuse();
    if (Items.empty() || Items.size() > kMaxItems) return refuse();

    // The IDs are views into Items, while the lowered destinations are temporaries and so must be
    // owned by their set.
    std::unordered_set<std::string_view> ids;
    std::unordered_set<std::string> destinations;
    ids.reserve(Items.size());
    destinations.reserve(Items.size());
    int64_t total = 0;
    for (const Item& it : Items) {
        if (!isDeviceID(it.ID) || !ids.insert(it.ID).second) return refuse();
        if (!safePath(it.Source) || !safePath(it.Destination)) return refuse();
        // Case-insensitive file systems would land both on one name.
        if (!destinations.insert(lower(it.Destination)).second) return refuse();
        if (it.Type != kTypeFile && it.Type != kTypeDirectory) return refuse();
        if (it.Size < 0 || it.Size > kMaxItemSize || it.Modified < 0) return refuse();
        // Sizes are at most 2^50 and there are at most 10000 of them, so the
        // running sum cannot overflow.
        total += it.Size;
        if (total > kMaxJobSize) return refuse();
    }
    return {};
}

// Directories count as items but add no bytes. With a completed directory, a completed 100-byte
// file and a 50-byte file still arriving, the receipt says 2 items and 100 of 150 bytes.
Receipt summary(const state& progress, std::string_view status, std::string_view error, const Job& job) {
    Receipt r;
    r.UpdatedAt = nowMillis();
    for (const Item& it : job.Items) {
        const bool file = it.Type == kTypeFile;
        if (file) r.TotalBytes += it.Size;
        const auto found = progress.Items.find(it.ID);
        if (found != progress.Items.end() && found->second.Status == item::completed) {
            ++r.CompletedItems;
            if (file) r.Bytes += it.Size;
        }
    }
    r.Attempt = progress.Attempt;
    r.ID = job.ID;
    r.Status = std::string(status);
    r.Error = std::string(error);
    return r;
}

}  // namespace fenn::transfers
