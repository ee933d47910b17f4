// Planning a copy without any computer: a listing as find writes it, what
// the destination holds, the cut into jobs, and the strict readers of what
// the computers answer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "copy_plan.hpp"
#include "copy_progress.hpp"
#include "copy_record.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "phone_tools.hpp"
#include "transfers/jobs.hpp"

namespace fenn::phone {
namespace {

namespace tr = fenn::transfers;
using namespace std::string_literals;

// Serves in validates() both as the job's source device and as the device in the Config it is
// checked against.
constexpr const char* kSourceDevice = "11111111-1111-4111-8111-111111111111";

// One record of `find -printf '%y\0%s\0%T@\0%p\0'`.
std::string entry(char type, int64_t size, const std::string& path) {
    // The NULs are added as single characters, because a literal passed as a C string would end at
    // the first one. The path gets the \"./\" that the readers expect, and the time has a
    // fraction, as %T@ prints it.
    return std::string(1, type) + '\0' + std::to_string(size) + '\0' + "1700000000.5" + '\0' + "./" + path + '\0';
}

// Runs a listing through ListingReader the way a copy does and returns the items, with each source
// path moved to its destination. Pieces of 4093 bytes let records be split anywhere, even inside a
// number or a path.
std::vector<tr::Item> listed(const std::vector<CopySource>& sources, const std::string& listing) {
    ListingReader reader(sources, "pc");
    // Fed in odd pieces, as a pipe delivers it.
    for (size_t at = 0; at < listing.size(); at += 4093)
        EXPECT_TRUE(reader.feed(std::string_view(listing).substr(at, 4093))) << reader.error();
    // finish() has to come before the items are taken: only at the end can the reader tell that
    // the last record was cut short.
    EXPECT_TRUE(reader.finish()) << reader.error();
    return reader.takeItems();
}

// A job as the worker would get it, for its own check.
Status validates(const PlannedJob& job) {
    const std::string id = "00000000-0000-4000-8000-000000000000";
    // Everything but the items is a fixed, well-formed filler, so a failed check points at the
    // items the plan chose.
    const tr::Job check{1, id, kSourceDevice, id, "22222222-2222-4222-8222-222222222222", "source",
                        std::string(43, 'A'), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", job.items};
    return check.validate(tr::Config{"http://127.0.0.1:1", kSourceDevice, "", ""});
}

// Gives \"a/b\" for \"a/b/c\", and an empty string for a name with no slash.
std::string parentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

// What every plan must hold: each item once, within the limits, each job
// valid for a worker, and every folder made before what it holds: earlier
// in the same job, or by a job named in `after`.
void expectSound(const CopyPlan& plan, const std::vector<tr::Item>& planned, const JobLimits& limits) {
    std::set<std::string> ids;
    // Maps a folder's destination to the index of the job that makes it, filled in while the jobs
    // are walked in order.
    std::map<std::string, size_t> madeBy;
    for (size_t j = 0; j < plan.jobs.size(); ++j) {
        const PlannedJob& job = plan.jobs[j];
        SCOPED_TRACE("job " + std::to_string(j));
        ASSERT_FALSE(job.items.empty());
        EXPECT_LE(job.items.size(), limits.items);
        // A file larger than the byte limit cannot be split, so a job may exceed the limit only
        // when it holds that one item.
        EXPECT_TRUE(job.bytes <= limits.bytes || job.items.size() == 1) << job.bytes;
        EXPECT_TRUE(validates(job));
        EXPECT_LE(json::encode(job.items).size(), limits.encodedBytes);
        std::set<int64_t> needed;
        bool filesBegun = false;
        for (const auto& item : job.items) {
            EXPECT_TRUE(ids.insert(item.ID).second) << item.Destination;
            const bool folder = item.Type == tr::kTypeDirectory;
            EXPECT_FALSE(folder && filesBegun) << item.Destination << ": a folder after a file";
            filesBegun = filesBegun || !folder;
            // A parent missing from the map puts no entry in needed. That is the case for
            // \"backup\", which is above the copied folder and not an item of the plan.
            if (auto it = madeBy.find(parentOf(item.Destination)); it != madeBy.end()) {
                EXPECT_LE(it->second, j) << item.Destination;
                // A parent made in the same job needs no entry, as the order within the job covers
                // it. Only the direct parent counts; folders further up are reached through the
                // parent's own job.
                if (it->second != j) needed.insert(static_cast<int64_t>(it->second));
            }
            if (folder) madeBy[item.Destination] = j;
        }
        // The set is sorted and free of duplicates, so `after` must name exactly the direct
        // parents' jobs, once each and in ascending order.
        EXPECT_EQ(std::vector<int64_t>(needed.begin(), needed.end()), job.after);
    }
    // Together with the duplicate check on insert, equal counts mean no item was lost. This holds
    // only for plans that skip nothing.
    EXPECT_EQ(ids.size(), planned.size());
}

// 100,000 items: 400 folders of 249 files of varied sizes in two levels.
TEST(CopyPlan, AHundredThousandItemsArePlannedIntoSoundJobs) {
    std::string listing = entry('d', 4096, "Photos");
    size_t count = 1;
    for (int a = 0; a < 20; ++a) {
        const std::string year = "Photos/" + std::to_string(2000 + a);
        listing += entry('d', 4096, year);
        ++count;
        // Uncut, the loops would give 1 + 20 * (1 + 20 * 250) = 100,021 items. The count check
        // ends the last album at 228 files, which keeps all 1 + 20 + 400 = 421 folders and leaves
        // 99,579 files.
        for (int b = 0; b < 20 && count < 100000; ++b) {
            const std::string folder = year + "/album " + std::to_string(b);
            listing += entry('d', 4096, folder);
            ++count;
            for (int f = 0; f < 249 && count < 100000; ++f, ++count)
                listing += entry('f', (f * 7919) % 3000000, folder + "/IMG_" + std::to_string(f) + ".jpg");
        }
    }
    ASSERT_EQ(count, 100000u);
    std::vector<tr::Item> items = listed({CopySource{"Photos", "backup/Photos"}}, listing);
    ASSERT_EQ(items.size(), 100000u);
    EXPECT_EQ(items[1].Destination, "backup/Photos/2000");
    // Kept because items is moved into the plan. fatesOf must read the copy as well: the order in
    // which arguments are evaluated is not fixed, so items could already be empty.
    const std::vector<tr::Item> copy = items;
    const JobLimits limits;
    const CopyPlan plan = cutIntoJobs(std::move(items), fatesOf(copy, {}), limits);
    expectSound(plan, copy, limits);
    EXPECT_EQ(plan.items, 100000);
    EXPECT_EQ(plan.files, 100000 - 421);
    // The 421 folders first, in as few jobs as hold them, shallowest first;
    // then files.
    const size_t folderJobs = (421 + limits.items - 1) / limits.items;
    ASSERT_GE(plan.jobs.size(), 500u);
    EXPECT_EQ(plan.jobs[0].items[0].Destination, "backup/Photos");
    EXPECT_EQ(plan.jobs[0].items[1].Destination, "backup/Photos/2000");
    // The last folder job holds no file and the next job holds nothing else, so the switch falls
    // exactly between two jobs.
    EXPECT_EQ(plan.jobs[folderJobs - 1].files, 0);
    EXPECT_EQ(plan.jobs[folderJobs].files, static_cast<int64_t>(plan.jobs[folderJobs].items.size()));
    int64_t bytes = 0;
    for (const auto& item : copy) bytes += item.Size;
    EXPECT_EQ(plan.bytes, bytes);
}

// One item in short form. Size and fate have defaults, so a table row states them only where they
// matter.
struct Spec {
    char type;
    std::string path;
    int64_t size = 0;
    Fate fate = Fate::copy;
};

// Builds items without a listing, so a test can set fates by hand. fates[i] belongs to items[i],
// and all destinations lie under \"in/\".
std::pair<std::vector<tr::Item>, std::vector<Fate>> itemsOf(const std::vector<Spec>& specs) {
    std::vector<tr::Item> items;
    std::vector<Fate> fates;
    for (const auto& s : specs) {
        tr::Item item;
        item.ID = newUUID().value();
        item.Source = s.path;
        item.Destination = "in/" + s.path;
        item.Type = s.type == 'd' ? "directory" : "file";
        item.Size = s.size;
        items.push_back(item);
        fates.push_back(s.fate);
    }
    return {items, fates};
}

// Each job as its destinations' last names, e.g. "a b/c".
std::vector<std::string> shape(const CopyPlan& plan) {
    std::vector<std::string> out;
    for (const auto& job : plan.jobs) {
        std::string names;
        // substr(3) drops the leading \"in/\". Names keep their order in the job, so comparing
        // shapes checks the order as well as the cut.
        for (const auto& item : job.items) names += (names.empty() ? "" : " ") + item.Destination.substr(3);
        out.push_back(names);
    }
    return out;
}

TEST(CopyPlan, JobsAreCutByCountBytesAndWhatTheDestinationHolds) {
    struct Case {
        std::string name;
        std::vector<Spec> specs;
        JobLimits limits;
        std::vector<std::string> jobs;
        // For each job, the indexes of the jobs that make the folders it writes into.
        std::vector<std::vector<int64_t>> after;
        int64_t skipped = 0;
    };
    // Three items, 100 bytes and 1 MiB of encoded text. Two files of 60 bytes make 120 and need
    // two jobs; the file of 500 bytes goes alone, and even one more byte may not join it.
    const JobLimits three{3, 100, size_t{1} << 20};
    // In the last case job 0 makes \"a\" and writes \"a/ok\". The taken names \"a/taken\" and
    // \"a/held\" become jobs 1 and 2, each after job 0, since both lie in \"a\". What is below
    // \"a/held\" forms job 3 and waits for job 2 alone. In the case before it, \"a/new\" waits for
    // nothing, because its folder is already there and no job makes it.
    const std::vector<Case> cases = {
        {"everything in one job, folders first",
         {{'d', "a"}, {'f', "a/x", 1}, {'d', "a/b"}, {'f', "a/b/y", 1}},
         JobLimits{4, 100, size_t{1} << 20},
         {"a a/b a/x a/b/y"},
         {{}}},
        {"folders and files apart once it takes more than one job",
         {{'d', "a"}, {'f', "a/x", 1}, {'f', "a/y", 1}, {'d', "a/b"}, {'f', "a/b/z", 1}},
         three,
         {"a a/b", "a/x a/y a/b/z"},
         {{}, {0}}},
        {"cut by bytes; a file larger than a job alone",
         {{'f', "small", 60}, {'f', "more", 60}, {'f', "huge", 500}, {'f', "last", 1}},
         three,
         {"small", "more", "huge", "last"},
         {{}, {}, {}, {}}},
        {"folders already there are not made, same files not copied",
         {{'d', "a", 0, Fate::alreadyThere}, {'f', "a/same", 5, Fate::alreadyThere}, {'f', "a/new", 5}},
         three,
         {"a/new"},
         {{}},
         2},
        {"taken names go last, each alone, and what lies below a taken folder after them",
         {{'d', "a"},
          {'f', "a/taken", 1, Fate::occupied},
          {'d', "a/held", 0, Fate::occupied},
          {'f', "a/held/x", 1},
          {'d', "a/held/sub"},
          {'f', "a/ok", 1}},
         three,
         {"a a/ok", "a/taken", "a/held", "a/held/sub a/held/x"},
         {{}, {0}, {0}, {2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [items, fates] = itemsOf(c.specs);
        const CopyPlan plan = cutIntoJobs(items, fates, c.limits);
        EXPECT_EQ(shape(plan), c.jobs);
        std::vector<std::vector<int64_t>> after;
        for (const auto& job : plan.jobs) after.push_back(job.after);
        EXPECT_EQ(after, c.after);
        EXPECT_EQ(plan.skippedItems, c.skipped);
        // Every item is either planned or counted as skipped, so none may vanish silently.
        EXPECT_EQ(plan.items + plan.skippedItems, static_cast<int64_t>(items.size()));
    }
}

TEST(CopyPlan, WhatTheDestinationHoldsDecidesEachItemsFate) {
    // The fates from itemsOf are ignored here, as fatesOf has to work them out from the listing.
    const auto [items, unused] = itemsOf({{'d', "dir"},
                                          {'d', "dir-as-file"},
                                          {'f', "same-size", 10},
                                          {'f', "other-size", 10},
                                          {'f', "file-as-dir", 10},
                                          {'f', "link", 10},
                                          {'f', "absent", 10}});
    // The destination's listing, read as find writes it, with entries the
    // plan has no use for.
    std::string listing;
    for (const auto& [type, size, path] : std::vector<std::tuple<char, int64_t, std::string>>{
             {'d', 4096, "in/dir"},
             {'f', 3, "in/dir-as-file"},
             {'f', 10, "in/same-size"},
             {'f', 11, "in/other-size"},
             {'d', 4096, "in/file-as-dir"},
             {'l', 10, "in/link"},
             {'f', 1, "in/unplanned"}})
        listing += std::string(1, type) + '\0' + std::to_string(size) + '\0' + "./" + path + '\0';
    // The reader is given the planned items so that it can drop other names: of the seven entries,
    // \"in/unplanned\" is not kept, which leaves six.
    DestinationReader reader(items, "pc");
    ASSERT_TRUE(reader.feed(listing) && reader.finish()) << reader.error();
    const auto existing = reader.take();
    EXPECT_EQ(existing.size(), 6u);
    // Equal size alone gives compare and not alreadyThere, since the contents may still differ.
    // Another size, another type, or a link counts as occupied, even though the link reports the
    // same size of 10.
    EXPECT_EQ(fatesOf(items, existing),
              (std::vector<Fate>{Fate::alreadyThere, Fate::occupied, Fate::compare, Fate::occupied, Fate::occupied,
                                 Fate::occupied, Fate::copy}));

    // A path without \"./\", a type of two characters, a size that is no number, and a missing
    // last NUL. The literals are split after each \\0 because a digit right behind it would be
    // read as part of an octal escape, and the s suffix keeps the NULs in the string.
    for (const std::string& bad : std::vector<std::string>{"d\0" "4096\0" "in/dir\0"s, "dd\0" "1\0" "./in/dir\0"s, "d\0" "x\0" "./in/dir\0"s,
                                  "d\0" "1\0" "./in/dir"s}) {
        DestinationReader refusing(items, "pc");
        EXPECT_FALSE(refusing.feed(bad) && refusing.finish()) << bad;
        EXPECT_EQ(refusing.error(), "Unexpected listing from pc");
    }
}

TEST(CopyPlan, AHostileListingIsRefusedWithItsReason) {
    const std::vector<CopySource> sources{{"Docs", "in/Docs"}};
    struct Case {
        std::string listing;
        // A part of the expected message, not all of it, as the message may also name the item.
        std::string error;
    };
    // \"Docs/A\" and \"Docs/a\" differ only in case and still count as landing on one name.
    // \"Elsewhere\" is none of the requested sources. The last listing stops in the middle of a
    // record.
    const std::vector<Case> cases = {
        {entry('d', 0, "Docs") + entry('f', 1, "Docs/a:b"), "is a name a copy job cannot carry"},
        {entry('d', 0, "Docs") + entry('f', 1, "Docs/\xff"), "is not valid UTF-8"},
        {entry('d', 0, "Docs") + entry('f', 1, "Docs/A") + entry('f', 1, "Docs/a"), "two items would land on"},
        {entry('d', 0, "Elsewhere"), "Unexpected listing from pc"},
        {entry('d', 0, "Docs") + "f\0" "12x\0" "1\0" "./Docs/x\0"s, "Unexpected listing from pc"},
        {entry('d', 0, "Docs") + "f\0" "1\0" "-5\0" "./Docs/x\0"s, "modification time"},
        {entry('d', 0, "Docs") + "f\0" "1\0"s, "Unexpected listing from pc"},
    };
    for (const auto& c : cases) {
        ListingReader reader(sources, "pc");
        // A fault may show up while feeding or only at the end, so either call may be the one that
        // refuses.
        EXPECT_FALSE(reader.feed(c.listing) && reader.finish()) << c.error;
        EXPECT_NE(reader.error().find(c.error), std::string::npos) << reader.error();
    }
    // Links and the like are left out, and named.
    ListingReader reader(sources, "pc");
    ASSERT_TRUE(reader.feed(entry('d', 0, "Docs") + entry('l', 3, "Docs/link") + entry('p', 0, "Docs/fifo")));
    ASSERT_TRUE(reader.finish());
    // Only the folder itself remains. Leaving out a link or a fifo is no error, unlike the cases
    // above.
    EXPECT_EQ(reader.takeItems().size(), 1u);
    EXPECT_EQ(reader.leftOutCount(), 2u);
    EXPECT_EQ(reader.leftOut(), (std::vector<std::string>{"Docs/link", "Docs/fifo"}));
}

TEST(CopyPlan, AnswersFromTheComputersAreReadStrictly) {
    // Worker files read in one command.
    const auto two = parseWorkerFiles("F 5\nab\ncdN\nL\n", 3, 10);
    // The length decides where a file ends: the 5 bytes \"ab\\ncd\" contain a line break, and the
    // next answer, N, follows with no separator. The call expects 3 answers and sets a size limit
    // of 10.
    ASSERT_TRUE(two);
    EXPECT_EQ((*two)[0].kind, WorkerFile::Kind::present);
    EXPECT_EQ((*two)[0].bytes, "ab\ncd");
    EXPECT_EQ((*two)[1].kind, WorkerFile::Kind::absent);
    EXPECT_EQ((*two)[2].kind, WorkerFile::Kind::notPlain);
    // An 11-byte file passes with a limit of 10, so content one byte over the limit is still
    // accepted.
    ASSERT_TRUE(parseWorkerFiles("F 11\n01234567890", 1, 10));
    for (const std::string& bad : std::vector<std::string>{"F 12\n012345678901", "F 3\nab", "N\n", "F 2\nabN\nN\nN\n", "X\n",
                                  "F -1\n", "F 1x\na", "F\n", std::string(30, 'F') + "\n"}) {
        // Two answers are expected, so \"N\\n\" has too few and \"F 2\\nabN\\nN\\nN\\n\", with
        // four, too many.
        EXPECT_FALSE(parseWorkerFiles(bad, 2, 10)) << bad;
    }

    // The free space of a file system.
    const auto space = parseFreeSpace("1024 2048 4096\n");
    ASSERT_TRUE(space);
    // The fields are free blocks, total blocks and block size: 1024 * 4096 is 4 MiB free of 2048 *
    // 4096, or 8 MiB.
    EXPECT_EQ(space->bytes(), 4 << 20);
    EXPECT_EQ(space->totalBytes(), 8 << 20);
    // Exactly three numbers, single spaces and one line break are accepted. Also refused are a
    // block size of 0, more free blocks than there are in total, and counts whose product with the
    // block size does not fit in 64 bits.
    for (const char* bad : {"1024 2048 4096", "1024 2048 4096\n\n", "1024  2048 4096\n", "1024 2048\n",
                            "1024 2048 4096 1\n", "-1 2048 4096\n", "1024 2048 0\n", "4096 2048 4096\n",
                            "999999999999999999 999999999999999999 4096\n", " 1024 2048 4096\n"}) {
        EXPECT_FALSE(parseFreeSpace(bad)) << bad;
    }

    // Digests, with any name (even one with a line break).
    const std::string hex(64, 'a');
    // Records end in NUL, so a name may contain a line break. Two characters stand between digest
    // and name, either two spaces or a space and a star, and neither becomes part of the name.
    const auto digests = parseDigests(hex + "  ./a\nb" + '\0' + std::string(64, '0') + " *./c" + '\0');
    ASSERT_TRUE(digests);
    EXPECT_EQ(digests->at("./a\nb"), hex);
    EXPECT_EQ(digests->at("./c"), std::string(64, '0'));
    // No closing NUL, upper-case digits, a single space before the name, and a digest of 63
    // characters.
    for (const std::string& bad : std::vector<std::string>{hex + "  ./a", std::string(64, 'A') + "  ./a" + '\0', hex + " ./a" + '\0',
                                  hex.substr(1) + "  ./a" + '\0'}) {
        EXPECT_FALSE(parseDigests(bad)) << bad;
    }
}

TEST(CopyPlan, FreeSpaceCountsWholeBlocksAndAMargin) {
    auto [items, fates] = itemsOf({{'d', "a"}, {'f', "a/empty", 0}, {'f', "a/one", 1}, {'f', "a/block", 4096},
                                   {'f', "a/more", 4097}});
    const CopyPlan plan = cutIntoJobs(items, fates, JobLimits{});
    // In blocks: the folder takes 1, the empty file 0, 1 byte takes 1, 4096 bytes take 1 and 4097
    // take 2. That makes 5 blocks, or 20,480 bytes.
    EXPECT_EQ(spaceNeeded(plan, 4096), 4096 * (1 + 0 + 1 + 1 + 2));
    // 2% of a small file system, 64 MiB of a large one, and 1% of the plan.
    EXPECT_EQ(spaceMargin(0, FreeSpace{0, 1024, 4096}), 4 * 1024 * 1024 / 50);
    // 2^30 blocks of 4096 bytes are 4 TiB, and 2% of that is far above the cap, so 64 MiB applies.
    // 1% of the 100 MiB plan adds 1 MiB.
    EXPECT_EQ(spaceMargin(100 << 20, FreeSpace{0, int64_t{1} << 30, 4096}), (64 << 20) + (1 << 20));
}

TEST(CopyPlan, ACopysStatusFollowsItsJobs) {
    struct Case {
        std::vector<std::pair<std::string_view, std::vector<int64_t>>> jobs;
        bool cancelled;
        std::string status;
    };
    // Written is not yet completed, so such a copy is still running. One job that needs attention
    // outweighs completed ones and planned ones waiting behind it, and a cancelled job makes the
    // copy cancelled even when the record's own flag is not set.
    const std::vector<Case> cases = {
        {{{copyJob::completed, {}}, {copyJob::completed, {0}}}, false, "completed"},
        {{{copyJob::completed, {}}, {copyJob::written, {0}}}, false, "running"},
        {{{copyJob::completed, {}}, {copyJob::planned, {0}}}, false, "running"},
        {{{copyJob::writing, {}}, {copyJob::planned, {0}}}, false, "running"},
        // Behind a folder that failed nothing moves until a retry.
        {{{copyJob::attention, {}}, {copyJob::planned, {0}}}, false, "attention"},
        {{{copyJob::completed, {}}, {copyJob::attention, {}}}, false, "attention"},
        {{{copyJob::completed, {}}, {copyJob::cancelled, {}}}, false, "cancelled"},
        {{{copyJob::written, {}}, {copyJob::cancelled, {0}}}, true, "cancelled"},
    };
    for (const auto& c : cases) {
        CopyRecord record;
        // The flag on the record is set apart from the job statuses, since a copy can be cancelled
        // while a job is still only written.
        record.Cancelled = c.cancelled;
        for (const auto& [status, after] : c.jobs) {
            CopyJob job;
            job.Status = std::string(status);
            job.After = after;
            record.Jobs.push_back(job);
        }
        EXPECT_EQ(record.status(), c.status) << c.status;
    }
}

TEST(CopyPlan, TimeLeftIsTheLongerOfBytesAndFilesAtTheirRates) {
    using namespace std::chrono_literals;
    RateMeter meter(10s);
    const auto start = RateMeter::Clock::now();
    // The totals say how much is left and the meter only how fast it goes, so the test changes the
    // two separately.
    CopyTotals totals{0, 1000, 0, 1000, 0, int64_t{100} << 20};
    meter.add(start, 0, 0);
    meter.add(start + 500ms, 10, 1 << 20);
    EXPECT_FALSE(secondsLeft(totals, meter)) << "less than a second of samples";
    // 100 files/s and 1 MiB/s: 900 files take 9 s, 96 MiB 96 s.
    meter.add(start + 2s, 200, 2 << 20);
    // These differ from the meter's 200 files and 2 MiB on purpose: the work left comes from the
    // totals, and the rates from the first and last samples, 200 files and 2 MiB over 2 seconds.
    totals.files = 100;
    totals.bytes = 4 << 20;
    EXPECT_EQ(secondsLeft(totals, meter), 96);
    EXPECT_NE(progressLine(totals, meter).find("100/1000 files  4.0 MiB/100.0 MiB  1.0 MiB/s  100 files/s  1m 36s left"),
              std::string::npos)
        << progressLine(totals, meter);
    totals.files = totals.totalFiles;
    totals.bytes = totals.totalBytes;
    // With nothing left the answer is 0 seconds, not the missing value returned when there are too
    // few samples.
    EXPECT_EQ(secondsLeft(totals, meter), 0);
}

// Listings print under their headings in columns: characters, not bytes,
// set the width, numbers align right, and nothing trails a line.
TEST(PhoneOutput, TablesAlignByCharactersAndSizesShowInHumanUnits) {
    // The name in the first row has 4 characters but 6 bytes, so the column stays as wide as NAME.
    // The last argument lists the columns to align right, counted from 0; here that is SIZE.
    const std::string table = formatTable({"NAME", "SIZE", "PATH"},
                                          {{"Bür\xc3\xb6", "1.5 KiB", "a"}, {"x", "12 B", "long/path"}}, {1});
    EXPECT_EQ(table,
              "NAME     SIZE  PATH\n"
              "Bür\xc3\xb6  1.5 KiB  a\n"
              "x        12 B  long/path\n");
    const std::vector<std::pair<int64_t, std::string>> sizes = {
        {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1536, "1.5 KiB"}, {int64_t{5} << 30, "5.0 GiB"}};
    for (const auto& [n, text] : sizes) {
        // 1023 still shows in bytes and 1024 is the first value in KiB. With true as the second
        // argument the exact number is printed without a unit.
        EXPECT_EQ(shownBytes(n, false), text);
        EXPECT_EQ(shownBytes(n, true), std::to_string(n));
    }
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The zone is set to UTC just above because localTime follows the zone of the process;
    // otherwise the text would depend on the machine.
    EXPECT_EQ(localTime(1700000000), "2023-11-14 22:13:20");
}

}  // namespace
}  // namespace fenn::phone
