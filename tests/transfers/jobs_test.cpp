/*
 * Checks which jobs are accepted, how progress is summed up into a receipt, and the exact JSON of
 * jobs, receipts and states. The validation tests start from one job that is known to pass and
 * change a single thing in it, so a refusal can be put down to that change. The encoding tests
 * compare whole strings, so they also fix the order of fields and which empty ones are left out.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "transfers/jobs.hpp"
#include "transfers/store.hpp"

namespace fenn::transfers {
namespace {

// The number appears in hexadecimal at both ends: uuid(9) is 00000009-1111-4222-8333-000000000009.
// Different numbers give different IDs, always in lower case.
std::string uuid(int i) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-1111-4222-8333-%012x", i, i);
    return buf;
}

// The device ID must equal the one in validJob, since a job for another device is refused.
const Config kConfig{"https://service.example", uuid(1), std::string(43, 'h'), ""};

// Passes validation for 1 to 10000 items. The ticket is 43 characters and ends in "_", and the key
// is 32 bytes encoded without padding, also 43 characters. Item IDs start at uuid(1000), which
// keeps them apart from the IDs in the header.
Job validJob(int items = 1) {
    Job job;
    job.Version = 1;
    job.ID = uuid(9);
    job.DeviceID = uuid(1);
    job.PeerID = uuid(2);
    job.OtherDeviceID = uuid(3);
    job.Role = "destination";
    job.Ticket = std::string(42, 'T') + "_";
    job.Key = base64Encode(std::vector<uint8_t>(32, 7), Base64::UrlRaw);
    for (int i = 0; i < items; ++i)
        job.Items.push_back({uuid(1000 + i), "src/f" + std::to_string(i), "dst/f" + std::to_string(i), "file", 1, 0});
    return job;
}

bool accepted(const Job& job) { return job.validate(kConfig).has_value(); }

TEST(JobValidate, HeaderFields) {
    EXPECT_TRUE(accepted(validJob()));
    struct Case {
        const char* what;
        void (*mutate)(Job&);
    };
    // Several cases miss by one step. The cut ticket has 42 characters, the padded key has 44, and
    // the key of plus signs has the right 43 but from the other base64 alphabet. The keys of 31
    // and 33 bytes are well encoded but of the wrong length.
    const Case refused[] = {
        {"version 2", [](Job& j) { j.Version = 2; }},
        {"bad id", [](Job& j) { j.ID = "not-a-uuid"; }},
        {"id with newline", [](Job& j) { j.ID += "\n"; }},
        {"other device", [](Job& j) { j.DeviceID = uuid(4); }},
        {"device differs in case", [](Job& j) { j.DeviceID = "0000000A-1111-4222-8333-00000000000A"; }},
        {"bad peer", [](Job& j) { j.PeerID = ""; }},
        {"other equals device", [](Job& j) { j.OtherDeviceID = j.DeviceID; }},
        {"bad other", [](Job& j) { j.OtherDeviceID = "x"; }},
        {"bad role", [](Job& j) { j.Role = "Source"; }},
        {"short ticket", [](Job& j) { j.Ticket.pop_back(); }},
        {"ticket with padding", [](Job& j) { j.Ticket.back() = '='; }},
        {"padded key", [](Job& j) { j.Key = base64Encode(std::vector<uint8_t>(32, 7), Base64::Std); }},
        {"std alphabet key", [](Job& j) { j.Key = std::string(42, '+') + "A"; }},
        {"31-byte key", [](Job& j) { j.Key = base64Encode(std::vector<uint8_t>(31, 7), Base64::UrlRaw); }},
        {"33-byte key", [](Job& j) { j.Key = base64Encode(std::vector<uint8_t>(33, 7), Base64::UrlRaw); }},
        {"no items", [](Job& j) { j.Items.clear(); }},
    };
    for (const auto& c : refused) {
        // A fresh job for each case keeps earlier changes out of it.
        Job job = validJob();
        c.mutate(job);
        auto st = job.validate(kConfig);
        // Stops the test here on success, because error() below needs a failed status.
        ASSERT_FALSE(st) << c.what;
        EXPECT_TRUE(is(st.error(), errNeedsReview)) << c.what;
    }
    Job upper = validJob();
    // Upper-case digits are fine in themselves when the configuration holds the same text, so the
    // refusal of this ID above comes from the mismatch with kConfig.
    upper.DeviceID = "0000000A-1111-4222-8333-00000000000A";
    EXPECT_TRUE(upper.validate(Config{"", upper.DeviceID, "", ""}));
}

// The items have distinct IDs and destinations and a size of 1 each, so at 10001 only the count is
// out of range.
TEST(JobValidate, ItemCountBounds) {
    EXPECT_TRUE(accepted(validJob(10000)));
    EXPECT_FALSE(accepted(validJob(10001)));
}

TEST(JobValidate, Items) {
    struct Case {
        const char* what;
        void (*mutate)(Job&);
        bool ok;
    };
    // IDs are compared exactly, so two that differ in case are both allowed. Destinations are
    // compared without regard to case: "DST/F0" clashes with "dst/f0" from the first item. Sources
    // may repeat.
    const Case cases[] = {
        {"same source twice", [](Job& j) { j.Items[1].Source = j.Items[0].Source; }, true},
        {"ids differing in case", [](Job& j) {
             j.Items[0].ID = "0000abcd-1111-4222-8333-000000000001";
             j.Items[1].ID = "0000ABCD-1111-4222-8333-000000000001";
         }, true},
        {"duplicate id", [](Job& j) { j.Items[1].ID = j.Items[0].ID; }, false},
        {"bad item id", [](Job& j) { j.Items[1].ID = "x"; }, false},
        {"destination differs only in case", [](Job& j) { j.Items[1].Destination = "DST/F0"; }, false},
        {"unsafe source", [](Job& j) { j.Items[1].Source = "../etc"; }, false},
        {"unsafe destination", [](Job& j) { j.Items[1].Destination = ".fenn-transfers/v1/x"; }, false},
        {"bad type", [](Job& j) { j.Items[1].Type = "symlink"; }, false},
        {"directory", [](Job& j) { j.Items[1].Type = "directory"; }, true},
        {"size 2^50", [](Job& j) { j.Items[1].Size = kMaxItemSize; }, true},
        {"size 2^50+1", [](Job& j) { j.Items[1].Size = kMaxItemSize + 1; }, false},
        {"size -1", [](Job& j) { j.Items[1].Size = -1; }, false},
        {"modified -1", [](Job& j) { j.Items[1].Modified = -1; }, false},
        {"modified 0", [](Job& j) { j.Items[1].Modified = 0; }, true},
    };
    for (const auto& c : cases) {
        // Two items are needed because the duplicate cases compare the second with the first.
        Job job = validJob(2);
        c.mutate(job);
        EXPECT_EQ(accepted(job), c.ok) << c.what;
    }
}

// The limit for the whole job is 2^52 and is itself allowed. Four items reach it, so even a
// directory with a size of 1 goes over.
TEST(JobValidate, TotalSizeBoundCountsDirectoryItems) {
    Job job = validJob(4);
    for (auto& it : job.Items) it.Size = kMaxItemSize;  // 4 * 2^50 = 2^52
    EXPECT_TRUE(accepted(job));
    job.Items.push_back({uuid(5000), "s", "extra", "directory", 1, 0});
    EXPECT_FALSE(accepted(job));
    job.Items.back().Size = 0;
    EXPECT_TRUE(accepted(job));
    // The sum is now 2^52 - 1 + 2, again one over the limit, though no item is larger than
    // allowed.
    job.Items[0].Size -= 1;
    job.Items.back().Size = 2;
    EXPECT_FALSE(accepted(job));
}

// Directories count as items but not as bytes: the total is 10 + 20 = 30, without the directory's
// 5. The completed entry for uuid(77) adds nothing, because the sum follows the job's items.
TEST(Summary, CountsPlannedSizesOfCompletedItems) {
    Job job = validJob(0);
    job.Items = {{uuid(1), "a", "a", "file", 10, 0}, {uuid(2), "b", "b", "file", 20, 0},
                 {uuid(3), "c", "c", "directory", 5, 0}};
    state s;
    s.Attempt = 4;
    s.Items[uuid(2)] = {"completed", "", ""};
    s.Items[uuid(1)] = {"receiving", "", ".fenn-part"};
    s.Items[uuid(77)] = {"completed", "", ""};  // not in the job
    const int64_t before = fenn::nowMillis();
    Receipt r = summary(s, receipt::transferring, "", job);
    EXPECT_EQ(r.TotalBytes, 30);
    EXPECT_EQ(r.Bytes, 20);
    EXPECT_EQ(r.CompletedItems, 1);
    EXPECT_EQ(r.Attempt, 4);
    EXPECT_EQ(r.ID, job.ID);
    EXPECT_EQ(r.Status, "transferring");
    EXPECT_GE(r.UpdatedAt, before);
    // Completing the directory raises the item count to 2 and leaves the bytes at 20.
    s.Items[uuid(3)] = {"completed", "", ""};
    r = summary(s, receipt::attention, errNeedsReview.text, job);
    EXPECT_EQ(r.CompletedItems, 2);
    EXPECT_EQ(r.Bytes, 20);
    EXPECT_EQ(r.Error, errNeedsReview.text);
}

TEST(JobRecords, ByteExactEncodings) {
    // The empty error at the end has no field in the JSON below.
    Receipt r{2, "id-1", "completed", 20, 30, 1, 1700000000123, ""};
    EXPECT_EQ(json::encode(r),
              R"({"attempt":2,"id":"id-1","status":"completed","bytes":20,"totalBytes":30,"completedItems":1,)"
              R"("updatedAt":1700000000123})");
    r.Status = "attention";
    r.Error = "Usage allowance reached. Retry after the connection service\u2019s monthly allowance resets.";
    EXPECT_EQ(json::encode(r),
              "{\"attempt\":2,\"id\":\"id-1\",\"status\":\"attention\",\"bytes\":20,\"totalBytes\":30,"
              "\"completedItems\":1,\"updatedAt\":1700000000123,\"error\":\"Usage allowance reached. Retry after "
              "the connection service\u2019s monthly allowance resets.\"}");
    // An empty digest and part name are left out, while the zero attempt and the empty items of a
    // state below are written.
    EXPECT_EQ(json::encode(itemState{"creating", "", ""}), R"({"status":"creating"})");
    state s;
    EXPECT_EQ(json::encode(s), R"({"attempt":0,"sourceAcknowledged":false,"items":{}})");
    // Inserted as "b" and then "a", but written in key order, so the same state gives the same
    // bytes whatever the order of changes.
    s.Items["b"] = {"publishing", "ff", ".fenn-x.part"};
    s.Items["a"] = {"completed", "", ""};
    EXPECT_EQ(json::encode(s), R"({"attempt":0,"sourceAcknowledged":false,"items":{"a":{"status":"completed"},)"
                               R"("b":{"status":"publishing","digest":"ff","partial":".fenn-x.part"}}})");
    Job job = validJob(1);
    // The first 26 characters end after seven digits of the ID, enough to fix the order of the
    // leading fields.
    EXPECT_EQ(json::encode(job).substr(0, 26), R"({"version":1,"id":"0000000)");
    Job back;
    ASSERT_TRUE(json::decode(json::encode(job), back));
    EXPECT_EQ(json::encode(back), json::encode(job));
}

}  // namespace
}  // namespace fenn::transfers
