/*
 * Checks how the connection record is sealed, saved, loaded and removed, and what happens when its
 * files are damaged or cannot be written. The fixture points XDG_DATA_HOME into a temporary
 * directory, where registration.bin holds the sealed record and registration.key the key that
 * crypt uses. Many tests plant or damage one of these files by hand, call load, save or crypt, and
 * then compare both the error and what is left on disk. statePath also creates the directory, so
 * tests that plant files before anything was saved call it first.
 */
#include "host/registration.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "temp_env.hpp"

namespace fenn::host {
namespace {

namespace fs = std::filesystem;
using testing::fs::path;

constexpr std::string_view kToken = "q2yV0m6mY3cS9tRk1d3pZk7hX0bWlQeP4aGnJ8sUuIo";

// The default name holds <, & and > so that the test of the stored JSON can see how they are
// escaped.
remote::Settings sample(std::string name = "Desk <A&B>") {
    return remote::Settings{"https://relay.example", "0f8fad5b-d9cb-469f-a165-70867728950e", std::string(kToken),
                            std::move(name), "alice", 22, "SHA256:trJ4amXiqVWrXVev0LPozGF2gDa3fhHveg8vutNVjyc"};
}

// The span only points at the caller's bytes, so they must outlive its use. A temporary string
// passed within the same call expression lives long enough.
std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string textOf(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

class RegistrationTest : public testing::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        // Missing parents on purpose: computing the path must create them.
        setEnv("XDG_DATA_HOME", (base_ / "data" / "deep").string());
        // Only computed, not created: making the directory is part of what is tested.
        dir_ = base_ / "data" / "deep" / "Fenn Companion";
    }
    path file() const { return dir_ / "registration.bin"; }
    path keyFile() const { return dir_ / "registration.key"; }

    path dir_;
};

// lstat looks at the entry itself and not at a link's target. The mask drops the file type and
// keeps the permission bits: 0100600 becomes 0600.
uint32_t modeOf(const path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST_F(RegistrationTest, NoFileMeansNotRegisteredAndLeavesAPrivateDirectory) {
    // The result has two layers: an error means the record could not be read, while success with
    // an empty optional means there is none.
    auto loaded = load();
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_FALSE(loaded->has_value());
    EXPECT_EQ(modeOf(dir_), 0700u);
    EXPECT_EQ(modeOf(base_ / "data" / "deep"), 0700u);
    EXPECT_EQ(*statePath(), file().string());
    EXPECT_TRUE(removeLocal());  // nothing to remove is fine
}

TEST_F(RegistrationTest, HomeFallbackWhenDataHomeIsUnsetOrRelative) {
    setEnv("HOME", (base_ / "home").string());
    // The first value unsets the variable and the second is a relative path; both must lead to the
    // default below HOME.
    for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("rel/dir")}) {
        setEnv("XDG_DATA_HOME", value);
        auto p = statePath();
        ASSERT_TRUE(p) << p.error().text();
        EXPECT_EQ(*p, (base_ / "home/.local/share/Fenn Companion/registration.bin").string());
    }
}

TEST_F(RegistrationTest, SavedRecordIsProtectedCompactJSONAndSavingAgainReplacesIt) {
    ASSERT_TRUE(save(sample()));
    const std::string blob = read(file());
    // The token must not be readable in the file.
    EXPECT_EQ(blob.find(kToken), std::string::npos);
    EXPECT_EQ(modeOf(file()), 0600u);
    EXPECT_EQ(modeOf(keyFile()), 0600u);
    // The flag picks the direction: true seals, false opens.
    auto plain = crypt(bytesOf(blob), false);
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_EQ(textOf(*plain),
              R"({"service":"https://relay.example","deviceID":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
              R"("hostToken":"q2yV0m6mY3cS9tRk1d3pZk7hX0bWlQeP4aGnJ8sUuIo","name":"Desk \u003cA\u0026B\u003e",)"
              R"("username":"alice","port":22,"fingerprint":"SHA256:trJ4amXiqVWrXVev0LPozGF2gDa3fhHveg8vutNVjyc"})");

    ASSERT_TRUE(save(sample("Second")));
    auto loaded = load();
    ASSERT_TRUE(loaded) << loaded.error().text();
    ASSERT_TRUE(loaded->has_value());
    // Comparing the encoded text covers the encoded fields at once.
    EXPECT_EQ(json::encode(**loaded), json::encode(sample("Second")));
    // An exact list of names also shows that no temporary file stays behind after a save.
    EXPECT_EQ(names(dir_), (std::vector<std::string>{"registration.bin", "registration.key"}));

    ASSERT_TRUE(removeLocal());
    EXPECT_FALSE(fs::exists(file()));
    // After removal the state is "not registered" again, not an error.
    EXPECT_FALSE(load()->has_value());
}

TEST_F(RegistrationTest, CryptTakesOneToMaxBytes) {
    // The sizes just outside both ends of the range, 0 and the maximum plus one, are refused for
    // sealing and for opening alike.
    for (size_t size : {size_t{0}, kMaxSavedBytes + 1}) {
        const std::vector<uint8_t> data(size, 'x');
        for (bool protect : {true, false}) {
            auto out = crypt(data, protect);
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error().text(), kInvalidSavedConnection);
        }
    }
    // Exactly the maximum is still accepted.
    const std::vector<uint8_t> largest(kMaxSavedBytes, 0xA5);
    auto sealed = crypt(largest, true);
    ASSERT_TRUE(sealed) << sealed.error().text();
    // Protecting twice gives different blobs: the nonce is fresh each time.
    EXPECT_NE(*sealed, *crypt(largest, true));
}

TEST_F(RegistrationTest, EmptyOrOversizedFileIsInvalidWithoutBeingRead) {
    struct Case {
        const char* name;
        off_t size;
    };
    // The sparse terabyte would exhaust memory if it were read.
    for (const Case& c : {Case{"empty", 0}, Case{"one byte over", off_t{kMaxSavedBytes} + 1},
                          Case{"sparse terabyte", off_t{1} << 40}}) {
        SCOPED_TRACE(c.name);
        // Creates the directory; without it the open below would fail.
        ASSERT_TRUE(statePath());
        const int fd = ::open(file().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // ftruncate sets the size without writing data. The outcome is kept in a variable so that
        // the descriptor is closed in either case.
        const bool sized = ::ftruncate(fd, c.size) == 0;
        ::close(fd);
        if (!sized) continue;  // a file system without sparse files
        auto loaded = load();
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().text(), kInvalidSavedConnection);
        // The refused file keeps its size: load neither empties nor deletes it.
        EXPECT_EQ(fs::file_size(file()), static_cast<uintmax_t>(c.size));
    }
}

TEST_F(RegistrationTest, DamagedBlobOrAnotherKeyFailsAndTheFileStays) {
    ASSERT_TRUE(save(sample()));
    const std::string good = read(file());
    // A failed ASSERT leaves only this lambda, so the cases after it still run. The different
    // kinds of damage must give the same text and code.
    const auto expectRefused = [&](const std::string& why) {
        SCOPED_TRACE(why);
        auto loaded = load();
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().text(), "The saved connection is damaged or was protected for another account");
        EXPECT_TRUE(is(loaded.error(), std::errc::bad_message));
    };

    std::string flipped = good;
    // Flips the lowest bit of the middle byte, the smallest possible change, which must still be
    // noticed.
    flipped[flipped.size() / 2] ^= 0x01;
    write(file(), flipped);
    expectRefused("one bit flipped");
    EXPECT_EQ(read(file()), flipped);

    write(file(), good.substr(0, 20));
    expectRefused("shorter than nonce and tag");

    std::string version = good;
    // The first byte of the blob is its version.
    version[0] = 2;
    write(file(), version);
    expectRefused("unknown version");

    // Another account has another key: a fresh key cannot open the blob.
    write(file(), good);
    fs::remove(keyFile());
    expectRefused("another key");
    // The record is kept although it cannot be opened, so it would work again if its key came
    // back.
    EXPECT_EQ(read(file()), good);
}

TEST_F(RegistrationTest, KeyFileMustBeAnOrdinaryFileOfThirtyTwoBytes) {
    // Creates the directory in which the cases plant their key files.
    ASSERT_TRUE(statePath());
    const std::vector<uint8_t> data{'x'};
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string error;
    };
    const std::string prefix = "The key file " + keyFile().string();
    const Case cases[] = {
        {"short", [&] { write(keyFile(), std::string(31, 'k')); }, prefix + " has the wrong size"},
        {"long", [&] { write(keyFile(), std::string(33, 'k')); }, prefix + " has the wrong size"},
        {"empty", [&] { write(keyFile(), ""); }, prefix + " has the wrong size"},
        {"symlink to a good-looking key",
         [&] {
             // The target has the right size of 32 bytes, so the link itself is the only reason to
             // refuse it.
             write(base_ / "elsewhere", std::string(32, 'k'));
             fs::create_symlink(base_ / "elsewhere", keyFile());
         },
         prefix + " is not a regular file"},
        {"directory", [&] { fs::create_directory(keyFile()); }, prefix + " is not a regular file"},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(keyFile().c_str(), 0600), 0); }, prefix + " is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before may have left a directory, which remove_all also clears. For a symlink
        // it removes the link and not the target.
        fs::remove_all(keyFile());
        c.plant();
        // With the fifo planted, an ordinary open for reading would block for lack of a writer, so
        // this call must also return and not hang.
        auto out = crypt(data, true);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().text(), c.error);
        // The planted file is left for the user to look at, not replaced.
        EXPECT_TRUE(fs::exists(fs::symlink_status(keyFile())));
    }
}

TEST_F(RegistrationTest, SimultaneousFirstUsesAgreeOnOneKey) {
    constexpr int kThreads = 8;
    // Each thread writes only its own slot and the vector does not grow meanwhile, so no lock is
    // needed. A slot that was not filled would report "not run".
    std::vector<Result<std::vector<uint8_t>>> sealed(kThreads, fail(Error("not run")));
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] { sealed[i] = crypt(bytesOf("payload " + std::to_string(i)), true); });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_TRUE(sealed[i]) << sealed[i].error().text();
        // Opened only after the threads have ended, with the key that is then on disk. Had two
        // threads sealed with different keys, at least one blob would fail here.
        auto plain = crypt(*sealed[i], false);
        ASSERT_TRUE(plain) << i << ": " << plain.error().text();
        EXPECT_EQ(textOf(*plain), "payload " + std::to_string(i));
    }
    // No temporary or losing key file may remain.
    EXPECT_EQ(names(dir_), (std::vector<std::string>{"registration.key"}));
}

// Lowers the largest file this process may write, so a write fails part way
// the way a full disk does.
class FileSizeLimit {
public:
    // By default SIGXFSZ ends the process. Ignoring it lets the write return EFBIG, which the code
    // under test can report.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit is lowered. The hard limit stays, so an ordinary process may raise
        // the soft one again in the destructor.
        rlimit lowered = old_;
        lowered.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    // The limit is restored before the handler, so the signal never has its old effect while the
    // limit is still low.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit old_{};
    sighandler_t oldHandler_;
};

TEST_F(RegistrationTest, FailedSaveLeavesTheEarlierFileAndNoTemporaryFile) {
    ASSERT_TRUE(save(sample()));
    const std::string before = read(file());
    {
        // The record is far longer than 16 bytes, so writing it cannot finish. The block ends the
        // limit before the checks that follow.
        FileSizeLimit limit(16);
        auto saved = save(sample("Second"));
        ASSERT_FALSE(saved);
        EXPECT_TRUE(is(saved.error(), std::errc::file_too_large)) << saved.error().text();
    }
    EXPECT_EQ(read(file()), before);
    EXPECT_EQ(names(dir_), (std::vector<std::string>{"registration.bin", "registration.key"}));
    // Loading also proves that the key still fits the earlier record.
    EXPECT_EQ((*load())->Name, "Desk <A&B>");

    // A record too large to load back is refused before anything is written.
    auto huge = save(sample(std::string(kMaxSavedBytes, 'n')));
    // The name alone has kMaxSavedBytes characters, so with the other fields the JSON is over the
    // limit.
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().text(), kInvalidSavedConnection);
    EXPECT_EQ(read(file()), before);

    // The rename itself failing: the name is taken by a non-empty directory.
    fs::remove(file());
    // A file cannot be renamed over a directory, so save gets as far as its last step and must
    // then clear up its temporary file. The registration.bin listed below is this directory.
    fs::create_directories(file() / "occupied");
    EXPECT_FALSE(save(sample()));
    EXPECT_EQ(names(dir_), (std::vector<std::string>{"registration.bin", "registration.key"}));
}

TEST_F(RegistrationTest, LoadIsLenientAboutShapeButReportsBadJSON) {
    struct Case {
        const char* plaintext;
        bool ok;
        uint16_t port;
        const char* name;
    };
    // Unknown keys are ignored, absent ones leave defaults such as port 0, and key names match in
    // any case. A port given as a string, a port above 65535 and broken JSON are errors. Port and
    // name are not compared when `ok` is false.
    const Case cases[] = {
        {R"({"service":"s","port":2222,"name":"n","extra":{"nested":[1,2]},"more":true})", true, 2222, "n"},
        {R"({"service":"s","deviceID":"d","hostToken":"t","name":"n"})", true, 0, "n"},
        {R"({"NAME":"upper","Port":7})", true, 7, "upper"},
        {R"({"name":"n","port":"22"})", false, 0, ""},
        {R"({"name":"n","port":70000})", false, 0, ""},
        {R"({"name":)", false, 0, ""},
        {R"(not json)", false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plaintext);
        // Sealing the text directly goes round save, which could not produce these shapes. It also
        // creates the directory that the write below needs.
        auto blob = crypt(bytesOf(c.plaintext), true);
        ASSERT_TRUE(blob);
        write(file(), textOf(*blob));
        auto loaded = load();
        ASSERT_EQ(loaded.has_value(), c.ok) << (loaded ? "" : loaded.error().text());
        if (!c.ok) continue;
        ASSERT_TRUE(loaded->has_value());
        EXPECT_EQ((*loaded)->Port, c.port);
        EXPECT_EQ((*loaded)->Name, c.name);
    }
}

TEST_F(RegistrationTest, DirectoryThatCannotBeMadeFailsEveryOperation) {
    // With a plain file named `data`, the path `data/deep` cannot be created. crypt fails as well,
    // because its key belongs in the same directory.
    write(base_ / "data", "a file where a directory belongs");
    EXPECT_FALSE(statePath());
    EXPECT_FALSE(load());
    EXPECT_FALSE(save(sample()));
    EXPECT_FALSE(removeLocal());
    EXPECT_FALSE(crypt(bytesOf("x"), true));
}

}  // namespace
}  // namespace fenn::host
