// A copy job's progress record as one attempt keeps it: the record itself,
// and what the attempt derives from it again and again (the receipt's
// counts, the state file's bytes) kept up to date one item at a time. A
// job may hold 10,000 items and every item is recorded several times, so
// recomputing both from the whole record on every step would make a job's
// cost grow with the square of its size.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "transfers/jobs.hpp"

namespace fenn::transfers {

class ProgressRecord {
public:
    ProgressRecord(const Job& job, state loaded);
    ProgressRecord(const ProgressRecord&) = delete;
    ProgressRecord& operator=(const ProgressRecord&) = delete;

    // The record. A caller that changes an item's entry, or the record's
    // own fields, says so with changed() before it asks for anything below.
    state& value() { return value_; }
    const state& value() const { return value_; }
    void changed(std::string_view itemID);

    // Exactly json::encode(value()).
    std::string encode() const;
    // Exactly summary(value(), status, error, job), stamped now.
    Receipt summary(std::string_view status, std::string_view error) const;
    // Every item of the job is completed.
    bool allCompleted() const { return completed_.size() == job_.Items.size(); }

private:
    const Job& job_;
    state value_;
    std::unordered_map<std::string_view, const Item*> items_;  // the job's items by ID
    std::unordered_set<std::string_view> completed_;
    int64_t completedBytes_ = 0;
    int64_t totalBytes_ = 0;
    // Each entry of value_.Items as it is encoded inside the "items" object,
    // in the same (sorted) order.
    std::map<std::string, std::string, std::less<>> encoded_;
};

}  // namespace fenn::transfers
