// The store's statements on a small fixture, on SQLite and on PostgreSQL,
// and what only the shared PostgreSQL store must survive: nodes racing for
// one invitation or one job limit, nodes starting together, connections
// the server drops, and a password in its URL.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "store.hpp"
#include "store_kind.hpp"
#include "support/postgres_server.hpp"

namespace fenn::service {
namespace {

// Digests are 32 raw bytes; these differ by their filler.
std::string key(char c) { return std::string(32, c); }

// Tests pass the clock in, so time limits are exact: with an expiry of kNow + 1000, kNow + 999 is
// the last moment before it.
constexpr int64_t kNow = 1'800'000'000'000;

// Answered, and nothing found.
template <class T>
bool none(const Result<std::optional<T>>& r) {
    // An error is not an answer: without the first test a failing query would pass for an absent
    // row.
    return r && !r->has_value();
}

// Runs `work(i)` on `n` threads released together, and waits for them.
void together(int n, const std::function<void(int)>& work) {
    // Starting a thread is slow next to one statement, so early threads spin on this until the
    // last one exists; otherwise they might run one after another and never race.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            work(i);
        });
    }
    go = true;
    for (auto& t : threads) t.join();
}

// A found text, "(none)", or the error.
std::string found(const Result<std::optional<std::string>>& r) {
    if (!r) return "error: " + r.error().text();
    return r->value_or("(none)");
}

// Gives each test data of its own: a new database on the shared server, or a new temporary
// directory for SQLite. Once SetUp succeeds, one of `url_` and `dir_` is set and the other empty,
// and open() relies on that.
class StoreTest : public ::testing::TestWithParam<StoreKind> {
protected:
    // The ASSERTs and a skip return from here only. gtest then leaves out the test body but still
    // calls TearDown, which therefore copes with members that were never set.
    void SetUp() override {
        if (GetParam() == StoreKind::Postgres) {
            FENN_SHARED_POSTGRES_OR_SKIP(server);
            auto url = server.createDatabase();
            ASSERT_TRUE(url) << url.error().text();
            postgres_ = &server;
            url_ = *url;
        } else {
            char dir[] = "/tmp/fenn-store-test-XXXXXX";
            ASSERT_NE(::mkdtemp(dir), nullptr);
            dir_ = dir;
        }
        store_ = open();
        ASSERT_TRUE(store_);
    }
    void TearDown() override {
        // Closed first, so that SQLite no longer holds its files when the directory goes.
        store_.reset();
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }

    // Another Store on the same data: a second node.
    std::unique_ptr<Store> open() {
        // SQLite gets an empty URL and a path below `dir_`; PostgreSQL gets its URL and an empty
        // path. The result is null after an error, which callers must test.
        auto store = Store::open(url_, dir_.empty() ? "" : dir_ + "/data");
        EXPECT_TRUE(store) << store.error().text();
        return store ? std::move(*store) : nullptr;
    }
    // What follows the last slash: a URL ending in "/fenn_test_3" gives "fenn_test_3". With SQLite
    // the URL is empty: rfind gives npos, npos + 1 wraps to 0, and the result is empty.
    std::string database() const { return url_.substr(url_.rfind('/') + 1); }

    // A computer "pc", a phone "phone" paired with it, and a second
    // computer "pc2" the phone is paired with too.
    void pairPhone() {
        ASSERT_TRUE(store_->addDevice("pc", key('d'), "Office", kNow));
        ASSERT_TRUE(store_->addDevice("pc2", key('e'), "Laptop", kNow));
        ASSERT_TRUE(store_->addInvitation(key('i'), "pc", kNow + 1000));
        auto first = store_->redeem(key('i'), "pc", "", NewPhone{"phone", key('p'), "Pixel", "android", "1.0"},
                                    "pairing", kNow);
        ASSERT_TRUE(first && first->result == RedeemResult::Paired);
        ASSERT_TRUE(store_->addInvitation(key('j'), "pc2", kNow + 1000));
        // The token digest names the phone made above, so an empty NewPhone will do and the same
        // phone gets a second pairing, "pairing2".
        auto second = store_->redeem(key('j'), "pc2", key('p'), NewPhone{}, "pairing2", kNow);
        ASSERT_TRUE(second && second->result == RedeemResult::Paired);
    }

    std::string dir_;
    std::string url_;  // empty: SQLite
    test::PostgresServer* postgres_ = nullptr;
    std::unique_ptr<Store> store_;
};

INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, kBothStores, storeName);

// Looks devices up by token and by id, then removes "pc" and checks what goes with it: the job it
// was the source of and its pairing with the phone. "pc2" and its pairing must stay.
TEST_P(StoreTest, DevicesAreFoundByTokenAndIDAndTakeWhatHangsOnThemAlong) {
    ASSERT_TRUE(store_->addSetupKey(key('k'), kNow));
    EXPECT_EQ(store_->setupKeyExists(key('k')), true);
    EXPECT_EQ(store_->setupKeyExists(key('x')), false);

    pairPhone();
    auto byToken = store_->deviceByToken(key('d'));
    ASSERT_TRUE(byToken && *byToken);
    EXPECT_EQ((*byToken)->id, "pc");
    EXPECT_EQ((*byToken)->name, "Office");
    auto byID = store_->device("pc2");
    ASSERT_TRUE(byID && *byID);
    EXPECT_EQ((*byID)->name, "Laptop");
    EXPECT_TRUE(none(store_->deviceByToken(key('x')))) << "an unknown token";
    EXPECT_FALSE(store_->addDevice("other", key('d'), "Same token", kNow)) << "a token is one device's";
    EXPECT_TRUE(store_->setRoutes("pc", "192.0.2.1", "22", kNow));

    ASSERT_TRUE(store_->addJob(JobRow{"job", "phone", "pc", "pc2", key('t')}, kNow, 10));
    EXPECT_EQ(store_->removeDevice("pc"), true);
    EXPECT_EQ(store_->removeDevice("pc"), false);
    EXPECT_TRUE(none(store_->device("pc")));
    EXPECT_TRUE(none(store_->job("job"))) << "its jobs went with it";
    auto left = store_->computers("phone");
    ASSERT_TRUE(left);
    ASSERT_EQ(left->size(), 1u) << "its pairings went with it";
    EXPECT_EQ((*left)[0].deviceID, "pc2");
    EXPECT_EQ((*left)[0].name, "Laptop");
}

// One invitation goes through the refusals and must still pair afterwards, which is the proof that
// they spent nothing. The expiry is exclusive: at kNow + 1000 it is refused, at kNow + 999 it
// works.
TEST_P(StoreTest, AnInvitationPairsOnceBeforeItExpiresAndARefusalSpendsNothing) {
    ASSERT_TRUE(store_->addDevice("pc", key('d'), "Office", kNow));
    ASSERT_TRUE(store_->addDevice("pc2", key('e'), "Laptop", kNow));
    ASSERT_TRUE(store_->addInvitation(key('i'), "pc", kNow + 1000));
    const NewPhone fresh{"phone", key('p'), "Pixel", "android", "1.0"};

    struct Case {
        const char* what;
        int64_t now;
        std::string device, phoneToken;
        RedeemResult expected;
    };
    // None of these spends it.
    const std::vector<Case> refused = {
        {"at its expiry", kNow + 1000, "pc", "", RedeemResult::InvalidInvitation},
        {"for another computer", kNow, "pc2", "", RedeemResult::InvalidInvitation},
        {"by a phone token nobody has", kNow, "pc", key('z'), RedeemResult::UnknownPhone},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        auto r = store_->redeem(key('i'), c.device, c.phoneToken, fresh, "pairing", c.now);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->result, c.expected);
    }
    EXPECT_TRUE(none(store_->phoneByToken(key('p')))) << "no phone was added";

    auto paired = store_->redeem(key('i'), "pc", "", fresh, "pairing", kNow + 999);
    ASSERT_TRUE(paired) << paired.error().text();
    EXPECT_EQ(paired->result, RedeemResult::Paired);
    EXPECT_EQ(paired->pairingID, "pairing");
    EXPECT_EQ(paired->phoneID, "phone");
    EXPECT_TRUE(paired->newPhone);
    EXPECT_EQ(paired->deviceName, "Office");
    // Phone id, token and pairing id are new and the clock is before the expiry, so only the spent
    // invitation can cause the refusal.
    auto again = store_->redeem(key('i'), "pc", "", NewPhone{"phone2", key('q'), "P", "", ""}, "pairing2", kNow);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->result, RedeemResult::InvalidInvitation) << "spent";

    // The same phone again through a new invitation keeps its pairing.
    ASSERT_TRUE(store_->addInvitation(key('j'), "pc", kNow + 1000));
    // A known token finds the existing phone and its pairing: the offered "pairing3" goes unused
    // and "pairing" comes back.
    auto repeat = store_->redeem(key('j'), "pc", key('p'), NewPhone{}, "pairing3", kNow);
    ASSERT_TRUE(repeat && repeat->result == RedeemResult::Paired);
    EXPECT_EQ(repeat->pairingID, "pairing");
    EXPECT_FALSE(repeat->newPhone);

    ASSERT_TRUE(store_->touchPairing("pairing", kNow + 5));
    auto peers = store_->peers("pc");
    ASSERT_TRUE(peers && peers->size() == 1);
    const PeerRow& peer = (*peers)[0];
    EXPECT_EQ(peer.pairingID, "pairing");
    EXPECT_EQ(peer.phoneID, "phone");
    EXPECT_EQ(peer.name, "Pixel");
    EXPECT_EQ(peer.platform, "android");
    EXPECT_EQ(peer.appVersion, "1.0");
    EXPECT_EQ(peer.createdAt, kNow + 999);
    EXPECT_EQ(peer.lastConnectedAt, kNow + 5);
}

// Lookups and removal are tied to an owner: pairingDevice answers for the phone that has the
// pairing, removePairing for its computer. A removal answers with the phone's id.
TEST_P(StoreTest, RemovingAPairingAnswersItsPhoneOnce) {
    pairPhone();
    EXPECT_EQ(found(store_->pairingOf("phone", "pc")), "pairing");
    EXPECT_EQ(found(store_->pairingDevice("phone", "pairing2")), "pc2");
    EXPECT_EQ(found(store_->pairingDevice("other-phone", "pairing2")), "(none)");

    EXPECT_EQ(found(store_->removePairing("pc2", "pairing")), "(none)") << "another computer's";
    EXPECT_EQ(found(store_->removePairing("pc", "pairing")), "phone");
    EXPECT_EQ(found(store_->removePairing("pc", "pairing")), "(none)");
    EXPECT_EQ(found(store_->pairingOf("phone", "pc")), "(none)");
    auto phone = store_->phoneByToken(key('p'));
    ASSERT_TRUE(phone && *phone) << "the phone stays";
    EXPECT_EQ((*phone)->id, "phone");
    EXPECT_EQ((*phone)->name, "Pixel");
}

// The limit is 2, and the phone's is reported first: when j3 is refused, pc and pc2 are full too,
// yet the answer is PhoneFull. To see ComputerFull the test needs a phone with room, hence phone2.
TEST_P(StoreTest, UnfinishedJobsAreCountedPerPhoneAndComputerUntilTheyEnd) {
    pairPhone();
    ASSERT_TRUE(store_->addDevice("pc3", key('f'), "Third", kNow));
    ASSERT_TRUE(store_->addInvitation(key('k'), "pc3", kNow + 1000));
    auto other = store_->redeem(key('k'), "pc3", "", NewPhone{"phone2", key('q'), "Other", "ios", "2"}, "p3", kNow);
    ASSERT_TRUE(other && other->result == RedeemResult::Paired);

    auto add = [&](const char* id, const char* phone, const char* from, const char* to) {
        auto r = store_->addJob(JobRow{id, phone, from, to, key('t')}, kNow, 2);
        EXPECT_TRUE(r) << r.error().text();
        return r ? *r : AddJobResult::Added;
    };
    EXPECT_EQ(add("j1", "phone", "pc", "pc2"), AddJobResult::Added);
    EXPECT_EQ(add("j2", "phone", "pc2", "pc"), AddJobResult::Added);
    EXPECT_EQ(add("j3", "phone", "pc", "pc2"), AddJobResult::PhoneFull);
    // pc has two unfinished jobs, one as source and one as destination.
    EXPECT_EQ(add("j4", "phone2", "pc3", "pc"), AddJobResult::ComputerFull);
    EXPECT_EQ(add("j5", "phone2", "pc", "pc3"), AddJobResult::ComputerFull);

    // One that met and left has ended; a side dialling again reopens it.
    ASSERT_TRUE(store_->jobLeft("j1", true, kNow + 10));
    EXPECT_EQ(add("j6", "phone2", "pc3", "pc"), AddJobResult::Added);
    ASSERT_TRUE(store_->jobDialled("j1", kNow + 20));
    // j1 counts again, so the phone is back at two, j1 and j2. Dialling does not ask the limit: pc
    // now has three unfinished jobs, j1, j2 and j6.
    EXPECT_EQ(add("j7", "phone", "pc", "pc2"), AddJobResult::PhoneFull);
    // A side that left before they met ends nothing.
    ASSERT_TRUE(store_->jobLeft("j2", false, kNow + 30));
    // Had j2 ended, the phone, pc2 and pc3 would each have one job and j8 would be added.
    EXPECT_EQ(add("j8", "phone", "pc2", "pc3"), AddJobResult::PhoneFull);

    auto job = store_->job("j6");
    ASSERT_TRUE(job && *job);
    EXPECT_EQ((*job)->phoneID, "phone2");
    EXPECT_EQ((*job)->source, "pc3");
    EXPECT_EQ((*job)->destination, "pc");
    EXPECT_EQ((*job)->ticketDigest, key('t'));
}

// Two reasons for pruning, each with a protected job: "ended" and "ended-live" ended at kNow + 50,
// "old" and "old-live" were last used at kNow. "recent" was dialled at kNow + 100 and fits
// neither. The limits lie exactly on those times, which tests that they are inclusive.
TEST_P(StoreTest, PruningTakesEndedAndUnusedJobsButNotLiveOnes) {
    pairPhone();
    // created (and used) at kNow + i; "ended" ended at kNow + 50.
    for (const char* id : {"ended", "ended-live", "recent", "old", "old-live"})
        ASSERT_TRUE(store_->addJob(JobRow{id, "phone", "pc", "pc2", key('t')}, kNow, 100));
    for (const char* id : {"ended", "ended-live"}) ASSERT_TRUE(store_->jobLeft(id, true, kNow + 50));
    for (const char* id : {"recent"}) ASSERT_TRUE(store_->jobDialled(id, kNow + 100));

    // Ended at or before kNow + 50, or unused since kNow (inclusive).
    auto pruned = store_->pruneJobs(kNow + 50, kNow, {"ended-live", "old-live", "a \"quoted\\ id\""});
    ASSERT_TRUE(pruned) << pruned.error().text();
    // These are "ended" and "old". The live list keeps the other two candidates, and its third id,
    // with quotes and a backslash, must not break the way the list reaches the database.
    EXPECT_EQ(*pruned, 2);
    for (const char* id : {"ended", "old"}) EXPECT_TRUE(none(store_->job(id))) << id;
    for (const char* id : {"ended-live", "recent", "old-live"}) {
        auto kept = store_->job(id);
        EXPECT_TRUE(kept && *kept) << id;
    }
    EXPECT_EQ(store_->pruneJobs(kNow + 50, kNow, {}), int64_t{2}) << "the live ones, once no longer live";
}

// No device is added here: usage rows stand on their own, and a device and month without one read
// as 0.
TEST_P(StoreTest, UsageAccumulatesPerDeviceAndMonth) {
    EXPECT_EQ(store_->usage("pc", "2027-01"), int64_t{0});
    ASSERT_TRUE(store_->addUsage("pc", "2027-01", 5'000'000'000));
    ASSERT_TRUE(store_->addUsage("pc", "2027-01", 7));
    ASSERT_TRUE(store_->addUsage("pc", "2027-02", 1));
    ASSERT_TRUE(store_->addUsage("pc2", "2027-01", 2));
    EXPECT_EQ(store_->usage("pc", "2027-01"), int64_t{5'000'000'007});
    EXPECT_EQ(store_->usage("pc", "2027-02"), int64_t{1});
    EXPECT_EQ(store_->usage("pc2", "2027-01"), int64_t{2});
}

TEST_P(StoreTest, TheDataOutlastsTheStoreObject) {
    pairPhone();
    ASSERT_TRUE(store_->addUsage("pc", "2027-01", 3));
    // Closed before the reopening: `store_ = open()` alone would open the second store while the
    // first still lived, and would not show that the data survives a close.
    store_.reset();
    store_ = open();
    ASSERT_TRUE(store_);
    EXPECT_EQ(found(store_->pairingOf("phone", "pc")), "pairing");
    EXPECT_EQ(store_->usage("pc", "2027-01"), int64_t{3});
}

// ---- PostgreSQL only ----

class PostgresStoreTest : public StoreTest {
protected:
    // A skip or a failed ASSERT in the base SetUp only returns to here, so both are tested before
    // `postgres_`, which may then be null.
    void SetUp() override {
        StoreTest::SetUp();
        if (!IsSkipped() && !HasFatalFailure()) {
            ASSERT_NE(postgres_, nullptr);
        }
    }
};

INSTANTIATE_TEST_SUITE_P(Stores, PostgresStoreTest, ::testing::Values(StoreKind::Postgres), storeName);

// Twelve threads redeem the same invitation, six through each store, so the race is between nodes
// as well as within one. A check followed by a separate update could let two of them pair. The
// losers must get a refusal, not a database error.
TEST_P(PostgresStoreTest, OfNodesRedeemingOneInvitationAtOnceExactlyOneWins) {
    ASSERT_TRUE(store_->addDevice("pc", key('d'), "Office", kNow));
    auto second = open();
    ASSERT_TRUE(second);
    Store* nodes[] = {store_.get(), second.get()};
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const std::string invitation = key(static_cast<char>('A' + round));
        ASSERT_TRUE(store_->addInvitation(invitation, "pc", kNow + 1000));
        constexpr int kThreads = 12;
        std::atomic<int> paired{0}, refused{0}, failed{0};
        together(kThreads, [&](int i) {
            const std::string n = std::to_string(round) + "-" + std::to_string(i);
            // Unique to round and thread, so no attempt fails over a token already taken: round 2,
            // thread 3 starts with the bytes 2 and 4.
            std::string token(32, '\0');
            token[0] = static_cast<char>(round);
            token[1] = static_cast<char>(i + 1);
            auto r = nodes[i % 2]->redeem(invitation, "pc", "", NewPhone{"phone" + n, token, "P", "", ""},
                                          "pairing" + n, kNow);
            if (!r)
                ++failed;
            else if (r->result == RedeemResult::Paired)
                ++paired;
            else
                ++refused;
        });
        EXPECT_EQ(paired.load(), 1);
        EXPECT_EQ(refused.load(), kThreads - 1);
        EXPECT_EQ(failed.load(), 0);
        auto peers = store_->peers("pc");
        ASSERT_TRUE(peers);
        // Phones from earlier rounds stay, so the third round must end with 3.
        EXPECT_EQ(peers->size(), static_cast<size_t>(round + 1)) << "one phone per invitation";
    }
}

// Ten threads over two stores add jobs for one phone with a limit of 3. If counting and inserting
// were not one step, several could each see two jobs and all add another.
TEST_P(PostgresStoreTest, NodesAddingJobsAtOnceNeverPassTheLimit) {
    ASSERT_TRUE(store_->addDevice("pc", key('d'), "Office", kNow));
    ASSERT_TRUE(store_->addDevice("pc2", key('e'), "Laptop", kNow));
    ASSERT_TRUE(store_->addInvitation(key('i'), "pc", kNow + 1000));
    ASSERT_TRUE(store_->redeem(key('i'), "pc", "", NewPhone{"phone", key('p'), "P", "", ""}, "pairing", kNow));
    auto second = open();
    ASSERT_TRUE(second);
    Store* nodes[] = {store_.get(), second.get()};
    constexpr int kThreads = 10, kLimit = 3;
    std::atomic<int> added{0}, full{0}, failed{0};
    together(kThreads, [&](int i) {
        auto r = nodes[i % 2]->addJob(JobRow{"job" + std::to_string(i), "phone", "pc", "pc2", key('t')}, kNow,
                                      kLimit);
        if (!r)
            ++failed;
        else if (*r == AddJobResult::Added)
            ++added;
        else
            ++full;
    });
    EXPECT_EQ(added.load(), kLimit);
    EXPECT_EQ(full.load(), kThreads - kLimit);
    EXPECT_EQ(failed.load(), 0);
}

TEST_P(PostgresStoreTest, NodesStartingTogetherOnAnEmptyDatabaseAllSucceed) {
    // SetUp's store has already made its tables in the test's own database.
    auto fresh = postgres_->createDatabase();
    ASSERT_TRUE(fresh) << fresh.error().text();
    constexpr int kNodes = 4;
    // The vector has its full size before the threads start and each writes its own element, so no
    // lock is needed. The optional marks a slot not yet filled.
    std::vector<std::optional<Result<std::unique_ptr<Store>>>> opened(kNodes);
    together(kNodes, [&](int i) { opened[i] = Store::open(*fresh, ""); });
    for (auto& o : opened) {
        ASSERT_TRUE(o && *o) << o->error().text();
        EXPECT_TRUE((**o)->addUsage("pc", "2027-01", 1));
    }
    EXPECT_EQ((**opened[0])->usage("pc", "2027-01"), int64_t{kNodes});
}

TEST_P(PostgresStoreTest, ASchemaNewerThanThisProgramIsRefused) {
    ASSERT_TRUE(postgres_->execute("INSERT INTO schema_migrations (version, applied_at) VALUES (999, 0)", database()));
    auto refused = Store::open(url_, "");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("is newer than this fenn-service knows"), std::string::npos)
        << refused.error().text();
}

TEST_P(PostgresStoreTest, ConnectionsTheServerEndsAreReplaced) {
    pairPhone();
    // Every connection of the pool, once each is open.
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { (void)store_->pairingOf("phone", "pc"); });
    for (auto& t : threads) t.join();
    // Matches the store's connections by application name, in this test's database only, so other
    // tests' stores and the connection that runs this statement are left alone.
    const std::string kill =
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'fenn-service' AND "
        "datname = '" + database() + "'";
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(postgres_->execute(kill));
        // pg_terminate_backend only sends a signal and returns, so the connections need a moment
        // to end.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Reads and writes alike, each on a connection that was ended.
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(found(store_->pairingOf("phone", "pc")), "pairing");
            EXPECT_TRUE(store_->addUsage("pc", "2027-01", 1));
        }
    }
    // 2 rounds of 4 writes make 8. Less would mean a write lost with its connection, more a write
    // repeated after it had taken effect.
    EXPECT_EQ(store_->usage("pc", "2027-01"), int64_t{8}) << "no write was lost or made twice";
}

// Writes an overlong name straight into the table, past the store, and expects each lookup that
// reads the row to answer with an error.
TEST_P(PostgresStoreTest, AStoredValueLongerThanTheServiceWritesIsAnError) {
    pairPhone();
    ASSERT_TRUE(postgres_->execute("UPDATE devices SET name = repeat('x', 81) WHERE id = 'pc'", database()));
    ASSERT_TRUE(postgres_->execute("UPDATE jobs SET ticket_digest = '\\x00' WHERE TRUE", database()));
    auto device = store_->device("pc");
    ASSERT_FALSE(device);
    EXPECT_NE(device.error().text().find("not what the service writes"), std::string::npos);
    EXPECT_FALSE(store_->deviceByToken(key('d')));
    // The list would hold pc and pc2; the one bad row fails it as a whole.
    EXPECT_FALSE(store_->computers("phone"));
    EXPECT_TRUE(store_->device("pc2")) << "other rows still read";
}

TEST_P(PostgresStoreTest, APasswordInTheURLNeverAppearsInAnError) {
    const std::string secret = "s3cret-Pa55word";
    ASSERT_TRUE(postgres_->execute("DROP ROLE IF EXISTS fenn_pw"));
    // The fixture's own role is let in without a password, so this test needs another one, which
    // pg_hba.conf makes sign in. SUPERUSER lets it use the tables that the fixture's role owns.
    ASSERT_TRUE(postgres_->execute("CREATE ROLE fenn_pw LOGIN SUPERUSER PASSWORD '" + secret + "'"));
    const std::string port = std::to_string(postgres_->port());
    const std::string here = "127.0.0.1:" + port + "/" + database();

    struct Case {
        const char* what;
        std::string url;
        std::string names;  // what the error must name instead
    };
    // Each URL holds the secret, even the one with the wrong password, which only puts "wrong-"
    // before it; otherwise its error could not show a leak.
    const std::vector<Case> cases = {
        {"a wrong password", "postgresql://fenn_pw:wrong-" + secret + "@127.0.0.1:" + port + "/" + database(), here},
        {"no such database", "postgresql://fenn_pw:" + secret + "@127.0.0.1:" + port + "/nothing", "/nothing"},
        {"a closed port", "postgres://fenn_pw:" + secret + "@127.0.0.1:1/" + database(), "127.0.0.1:1/"},
        {"a bad escape in the password", "postgresql://fenn_pw:" + secret + "%zz@127.0.0.1:" + port + "/db", "URL"},
        {"an unknown scheme", "postgresq://fenn_pw:" + secret + "@127.0.0.1:" + port + "/db", "postgresql://"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto store = Store::open(c.url, "");
        ASSERT_FALSE(store);
        const std::string text = store.error().text();
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
        EXPECT_NE(text.find(c.names), std::string::npos) << text;
    }

    // The right one opens the store.
    auto good = Store::open("postgresql://fenn_pw:" + secret + "@127.0.0.1:" + port + "/" + database(), "");
    // Proves that the role and password work, so the refusals above come from what each case
    // changed.
    ASSERT_TRUE(good) << good.error().text();
    EXPECT_TRUE((*good)->usage("pc", "2027-01"));
}

}  // namespace
}  // namespace fenn::service
