/*
 * Keeps running totals and ready-encoded entries beside a job's progress record. The constructor
 * indexes the job's items and replays each loaded entry through changed(), which callers repeat
 * after every later edit; encode() then joins the stored fragments and summary() reads the
 * counters. The job is held by reference and its IDs back the string_view keys, so it must outlive
 * the record with its Items unaltered.
 */
#include "transfers/progress.hpp"

#include "core/clock.hpp"
#include "core/json.hpp"

namespace fenn::transfers {

ProgressRecord::ProgressRecord(const Job& job, state loaded) : job_(job), value_(std::move(loaded)) {
    for (const Item& it : job_.Items) {
        items_.emplace(it.ID, &it);
        if (it.Type == kTypeFile) totalBytes_ += it.Size;
    }
    for (const auto& [id, entry] : value_.Items) changed(id);
}

void ProgressRecord::changed(std::string_view itemID) {
    // An empty ID needs no work here: Attempt and SourceAcknowledged are read straight from value_
    // when needed.
    if (itemID.empty()) return;
    const auto entry = value_.Items.find(std::string(itemID));
    const auto item = items_.find(itemID);
    // Counted as summary() counts: items of the job whose entry reads
    // "completed"; entries of other IDs count for nothing.
    if (item != items_.end()) {
        const bool done = entry != value_.Items.end() && entry->second.Status == item::completed;
        const bool was = completed_.contains(item->first);
        const int64_t bytes = item->second->Type == kTypeFile ? item->second->Size : 0;
        // Only a transition moves the counters, so reporting the same completed item twice adds
        // its size once.
        if (done && !was) {
            // The key must view the job's own ID, since itemID may not outlive this call.
            completed_.insert(item->first);
            completedBytes_ += bytes;
        } else if (!done && was) {
            completed_.erase(item->first);
            completedBytes_ -= bytes;
        }
    }
    if (entry == value_.Items.end()) {
        if (auto old = encoded_.find(itemID); old != encoded_.end()) encoded_.erase(old);
        return;
    }
    // The entry as the codec writes it inside the map: "key":{...}.
    const std::map<std::string, itemState> one{{entry->first, entry->second}};
    std::string text = json::encode(one);
    // Dropping the outer braces turns {"a":{...}} into "a":{...}, ready to be joined with commas.
    encoded_[entry->first] = text.substr(1, text.size() - 2);
}

std::string ProgressRecord::encode() const {
    state head;
    head.Attempt = value_.Attempt;
    head.SourceAcknowledged = value_.SourceAcknowledged;
    const std::string frame = json::encode(head);  // ...,"items":{}}
    size_t size = frame.size();
    for (const auto& [id, text] : encoded_) size += text.size() + 1;
    std::string out;
    out.reserve(size);
    // Cutting the final two braces leaves "items":{ open for the fragments; the closing "}}"
    // restores them.
    out.append(frame, 0, frame.size() - 2);
    bool first = true;
    for (const auto& [id, text] : encoded_) {
        if (!first) out += ',';
        first = false;
        out += text;
    }
    out += "}}";
    return out;
}

Receipt ProgressRecord::summary(std::string_view status, std::string_view error) const {
    Receipt r;
    r.UpdatedAt = nowMillis();
    r.TotalBytes = totalBytes_;
    r.Bytes = completedBytes_;
    r.CompletedItems = static_cast<int64_t>(completed_.size());
    r.Attempt = value_.Attempt;
    r.ID = job_.ID;
    r.Status = std::string(status);
    r.Error = std::string(error);
    return r;
}

}  // namespace fenn::transfers
