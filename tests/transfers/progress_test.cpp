#include <gtest/gtest.h>

#include <random>

#include "core/json.hpp"
#include "transfers/progress.hpp"

namespace fenn::transfers {
namespace {

std::string itemID(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
    return buf;
}

// The kept counts and bytes never drift from what the whole record gives,
// whatever an attempt does to it one entry at a time, starting from a
// loaded record that also holds entries of IDs the job does not have.
TEST(ProgressRecord, MatchesTheWholeRecordAfterEveryChange) {
    Job job;
    job.ID = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";
    for (int i = 0; i < 40; ++i)
        job.Items.push_back(Item{itemID(i), "s", "d" + std::to_string(i), std::string(i % 4 ? kTypeFile : kTypeDirectory),
                                 int64_t{i} * 1000, 0});
    state loaded;
    loaded.Attempt = 3;
    loaded.Items[itemID(5)] = {"completed", std::string(64, 'a'), ""};
    loaded.Items[itemID(99)] = {"completed", "", ""};  // not in the job
    loaded.Items[itemID(7)] = {"receiving", "", ".fenn-x-<&>\u2028.part"};
    ProgressRecord record(job, loaded);

    std::mt19937 gen(5);
    const char* statuses[] = {"creating", "receiving", "publishing", "completed"};
    for (int step = 0; step < 400; ++step) {
        const std::string id = itemID(static_cast<int>(gen() % 45));
        switch (gen() % 4) {
            case 0:
                record.value().Items.erase(id);
                break;
            case 1:
                record.value().SourceAcknowledged = !record.value().SourceAcknowledged;
                break;
            default:
                record.value().Items[id] = {statuses[gen() % 4], gen() % 2 ? std::string(64, 'f') : "", gen() % 2 ? "p" : ""};
        }
        record.changed(id);
        ASSERT_EQ(record.encode(), json::encode(record.value())) << step;
        const Receipt kept = record.summary("transferring", "x");
        const Receipt whole = summary(record.value(), "transferring", "x", job);
        ASSERT_EQ(kept.CompletedItems, whole.CompletedItems) << step;
        ASSERT_EQ(kept.Bytes, whole.Bytes) << step;
        ASSERT_EQ(kept.TotalBytes, whole.TotalBytes);
        ASSERT_EQ(kept.Attempt, whole.Attempt);
        ASSERT_EQ(record.allCompleted(), whole.CompletedItems == static_cast<int64_t>(job.Items.size()));
    }
}

}  // namespace
}  // namespace fenn::transfers
