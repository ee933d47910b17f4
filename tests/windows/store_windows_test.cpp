// The worker's store, the search scan, the search token and the directory
// watcher through the real Windows interfaces, on trees under the Windows
// temporary folder. The tests run under Wine; the few that need what Wine
// does not model (junctions and symbolic links, the volume's 8.3 aliases,
// names freed while a file is still open) are written for Windows itself
// and skip when they find themselves under Wine; two also skip on a Windows
// without what they need (a volume without 8.3 names, an account that may
// not make symbolic links).
#include <gtest/gtest.h>

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "core/context.hpp"
#include "transfers/search/publish.hpp"
#include "transfers/search/request.hpp"
#include "transfers/search/watcher.hpp"
#include "transfers/store.hpp"
#include "transfers/store_testing.hpp"

namespace fenn::transfers {
namespace {

namespace asio = boost::asio;

// ---- text ----------------------------------------------------------------------

std::wstring wide(std::string_view s) {
    // MultiByteToWideChar treats a length of 0 as an error, so an empty string is answered before
    // the call. For other input the first call measures and the second fills. Because the length
    // is passed explicitly, n counts no terminator and a NUL inside the text is converted like
    // another character.
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

// The way back from wide, in the same two passes. The sizes differ between the two encodings: one
// UTF-16 unit such as "é" becomes two bytes, so the byte count has to come from the measuring call
// and not from s.size().
std::string narrow(std::wstring_view s) {
    if (s.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// The number and the category name are added because the same number means different things in
// different categories, and the tests compare codes from the system category as well as std::errc
// conditions.
std::string describe(const Error& e) {
    return e.text() + " [" + std::to_string(e.code().value()) + " " + e.code().category().name() + "]";
}

// For messages on a condition that covers several results at once, where this one may well have
// succeeded and has no error to ask for.
template <class T>
std::string describe(const Result<T>& r) {
    return r ? std::string("succeeded") : describe(r.error());
}

// Drops the value and keeps the outcome, so that calls returning files, roots, listings or text
// can stand in one table beside those that return a plain Status.
template <class T>
Status asStatus(const Result<T>& r) {
    if (r) return {};
    return fail(r.error());
}

// Wine announces itself through this ntdll export; Windows has none.
bool underWine() {
    // GetModuleHandleW takes no reference on the module, so there is nothing to release here.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// ---- the second worker of the lock test ----------------------------------------

std::error_code lockViolation() { return {static_cast<int>(ERROR_LOCK_VIOLATION), std::system_category()}; }

// Both sides of the lock test use this name: lockFromAnotherProcess sets it to the home's path,
// and the initializer of lockChildRan reads it in the child. Having a value at all is what turns a
// run of this program into the second worker.
constexpr const wchar_t* kLockChildVariable = L"FENN_STORE_TEST_LOCK_HOME";
// The codes stay clear of 0 and 1, which a normal GoogleTest run returns. A child that missed the
// variable and ran the tests instead could therefore not be taken for one that reported on the
// lock.
constexpr DWORD kChildLocked = 10;
constexpr DWORD kChildRefused = 11;  // refused with ERROR_LOCK_VIOLATION
constexpr DWORD kChildFailed = 12;   // anything else

// Started with the variable set, this program is another worker process on
// that home: before any test runs it tries the lock once and exits with
// what it found.
[[maybe_unused]] const bool lockChildRan = [] {
    // Room for the longest value an environment variable may have, 32767 characters and the
    // terminator.
    std::wstring home(32768, L'\0');
    const DWORD n = GetEnvironmentVariableW(kLockChildVariable, home.data(), static_cast<DWORD>(home.size()));
    // The call returns 0 when the variable is not set, which is the ordinary test run, and the
    // needed size when the buffer is too small. A value that fits gives its length without the
    // terminator, so a good n is always below the buffer's size.
    if (n == 0 || n >= home.size()) return false;
    home.resize(n);
    // Stays as it is when the root cannot be opened or the lock fails for a reason other than
    // ERROR_LOCK_VIOLATION, so the parent can tell a proper refusal from a broken set-up.
    DWORD code = kChildFailed;
    if (auto root = Root::open(narrow(home))) {
        auto lock = lockWorker(*root);
        if (lock) {
            code = kChildLocked;
        } else if (lock.error().code() == lockViolation()) {
            code = kChildRefused;
        }
    }
    // ExitProcess does not return, and this initializer runs before main, so the child never
    // starts a test. The return after it only completes the lambda's bool result.
    ExitProcess(code);
    return true;
}();

// Runs this program as that second worker on `home`; its exit code.
DWORD lockFromAnotherProcess(const std::wstring& home) {
    std::wstring exe(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
    // A path that does not fit is cut and reported as the full buffer size, so n equal to the size
    // also counts as failure.
    if (n == 0 || n >= exe.size()) return kChildFailed;
    exe.resize(n);
    // Quoted because the program's path may contain spaces. It is a separate, writable string
    // because CreateProcessW is allowed to modify the command line buffer it is given.
    std::wstring command = L"\"" + exe + L"\"";
    // Inherited by the child alone: the tests run one after another, and
    // the variable is gone before this returns.
    SetEnvironmentVariableW(kLockChildVariable, home.c_str());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const BOOL started =
        CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    // Cleared before the result is looked at, so the early return on a failed start leaves it
    // unset too. The child is not affected: it received its own copy of the environment when it
    // was created.
    SetEnvironmentVariableW(kLockChildVariable, nullptr);
    if (!started) return kChildFailed;
    // Preset for the timeout: a child still running after 60 seconds is ended below, and the
    // caller then sees kChildFailed rather than a hanging test.
    DWORD code = kChildFailed;
    if (WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0) {
        GetExitCodeProcess(pi.hProcess, &code);
    } else {
        TerminateProcess(pi.hProcess, kChildFailed);
    }
    // CreateProcessW hands over a process handle and a thread handle, and the caller has to close
    // both, even though the thread's is not used here.
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return code;
}

// ---- trees under the temporary folder -------------------------------------------

// Deletes a tree without following a junction or link inside it, also
// files left read-only, and paths deeper than MAX_PATH.
void removeTree(const std::wstring& path) {
    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &fd);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = fd.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring child = path + L"\\" + name;
            // A junction has the directory attribute as well as this one. It therefore skips the
            // recursion below and RemoveDirectoryW takes away the junction itself, where following
            // it would empty the directory it leads to.
            const bool reparse = fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
            // DeleteFileW refuses a read-only file, so the mark is taken off first while the other
            // attributes are kept.
            if ((fd.dwFileAttributes & FILE_ATTRIBUTE_READONLY) && !reparse)
                SetFileAttributesW(child.c_str(), fd.dwFileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                if (!reparse) removeTree(child);
                RemoveDirectoryW(child.c_str());
            } else {
                DeleteFileW(child.c_str());
            }
        } while (FindNextFileW(find, &fd));
        // The open search keeps the directory in use, so it has to end before the directory itself
        // can be removed.
        FindClose(find);
    }
    RemoveDirectoryW(path.c_str());
}

// A fresh home and, beside it, an "outside" directory with a secret in it
// that nothing done through the home's root may ever reach.
class TempHome : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH + 1] = {};
        // The buffer holds the longest path GetTempPathW can return. The length it gives back
        // leaves out the terminator, and the path ends in a backslash, which is dropped below so
        // that joining does not double it.
        const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
        ASSERT_GT(n, 0u);
        std::wstring folder(temp, n);
        if (folder.back() == L'\\') folder.pop_back();
        static int counter = 0;
        // CreateDirectoryW fails on a name that exists, so a success proves that the directory is
        // new and belongs to this test. The process id keeps parallel runs apart, and the counter
        // separates tests within one tick of the clock; after a failure the next round tries a new
        // name.
        for (int attempt = 0; attempt < 100 && base_.empty(); ++attempt) {
            std::wstring candidate = folder + L"\\fenn-store-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                     std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(++counter);
            if (CreateDirectoryW(candidate.c_str(), nullptr)) base_ = candidate;
        }
        ASSERT_FALSE(base_.empty()) << "no temporary directory under " << narrow(folder);
        home_ = base_ + L"\\home";
        outside_ = base_ + L"\\outside";
        ASSERT_TRUE(CreateDirectoryW(home_.c_str(), nullptr));
        ASSERT_TRUE(CreateDirectoryW(outside_.c_str(), nullptr));
        putAt(outside_ + L"\\secret.json", kSecret);
        // Opened last, when the home exists. An ASSERT that fails earlier leaves root_ in its
        // default state, and TearDown still runs after that.
        auto root = Root::open(narrow(home_));
        ASSERT_TRUE(root) << describe(root.error());
        root_ = std::move(*root);
    }

    void TearDown() override {
        // The hook is shared by the whole program and may hold a closure that refers to the test
        // object, so it must not outlast the test, however the test ended.
        testing::betweenRegularSteps = nullptr;
        (void)root_.close();
        // base_ is empty when SetUp could make no directory, and then there is nothing to delete.
        // The root is closed before this, so that it does not hold the home while the tree goes.
        if (!base_.empty()) removeTree(L"\\\\?\\" + base_);
    }

    // Differs from the "planted" text that the escape test writes, so an overwrite of the outside
    // file shows in a comparison of bytes.
    static constexpr std::string_view kSecret = R"({"status":"outside"})";

    // The tests here need a home and nothing else, so the other fields stay empty. The path goes
    // in as UTF-8, while the fixture keeps it as UTF-16 for its own Win32 calls.
    Config config() const { return Config{"", "", "", narrow(home_)}; }

    // The Win32 path of a home-relative "/"-separated name.
    std::wstring path(std::string_view rel) const {
        std::wstring p = home_ + L"\\" + wide(rel);
        std::replace(p.begin(), p.end(), L'/', L'\\');
        return p;
    }

    static void putAt(const std::wstring& p, std::string_view bytes) {
        // Makes each parent in turn. The search starts at index 3 to pass over the drive, so for
        // C:\t\a\f it creates C:\t and then C:\t\a. Results are not checked because most parents
        // exist already; one that is really missing shows when the file cannot be created.
        for (size_t i = p.find(L'\\', 3); i != std::wstring::npos; i = p.find(L'\\', i + 1))
            CreateDirectoryW(p.substr(0, i).c_str(), nullptr);
        // CREATE_ALWAYS empties a file that is already there, so putting a shorter text leaves no
        // tail of the old one.
        HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << narrow(p) << ": " << GetLastError();
        DWORD written = 0;
        const BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        CloseHandle(h);
        ASSERT_TRUE(ok && written == bytes.size()) << narrow(p);
    }

    // Uses plain Win32 calls instead of Root, which makes it an independent witness of what Root
    // did. It also follows junctions and links, and the tests use that to show that a link really
    // leads outside. A missing file gives nullopt and an empty file an empty string, so the two
    // stay distinct.
    static std::optional<std::string> getAt(const std::wstring& p) {
        // All three share modes are granted because Windows refuses an open that does not admit
        // the access other handles already have, and some tests read a file while a handle to it
        // is open.
        HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return std::nullopt;
        std::string out;
        char buf[4096];
        DWORD got = 0;
        while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
        CloseHandle(h);
        return out;
    }

    // A file written by the test itself, its directories made as needed.
    void put(std::string_view rel, std::string_view bytes) const { putAt(path(rel), bytes); }
    std::optional<std::string> get(std::string_view rel) const { return getAt(path(rel)); }
    // Unlike putAt, it makes the last component a directory too. One that exists already is
    // accepted without a word.
    void mkdir(std::string_view rel) const {
        const std::wstring p = path(rel);
        for (size_t i = p.find(L'\\', 3); i != std::wstring::npos; i = p.find(L'\\', i + 1))
            CreateDirectoryW(p.substr(0, i).c_str(), nullptr);
        CreateDirectoryW(p.c_str(), nullptr);
    }
    // Asks about the entry itself and not what it leads to, so a junction counts as existing until
    // it is removed.
    bool exists(std::string_view rel) const { return GetFileAttributesW(path(rel).c_str()) != INVALID_FILE_ATTRIBUTES; }

    // A directory that cannot be searched gives the empty set, just as an empty one does. The
    // result is a set because the search promises no useful order.
    static std::set<std::string> namesIn(const std::wstring& dir) {
        std::set<std::string> out;
        WIN32_FIND_DATAW fd;
        HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &fd);
        if (find == INVALID_HANDLE_VALUE) return out;
        do {
            const std::wstring name = fd.cFileName;
            if (name != L"." && name != L"..") out.insert(narrow(name));
        } while (FindNextFileW(find, &fd));
        FindClose(find);
        return out;
    }

    // The outside directory exactly as SetUp left it.
    void expectOutsideUntouched() const {
        // The set of names reveals anything added, moved or removed, and the bytes below reveal a
        // secret that was overwritten in place.
        EXPECT_EQ(namesIn(outside_), std::set<std::string>{"secret.json"});
        EXPECT_EQ(getAt(outside_ + L"\\secret.json"), std::string(kSecret));
    }

    // The two directories are siblings, so "../outside/secret.json" seen from the home names a
    // file that exists. A refusal of that path is then a real refusal and not just a missing file.
    std::wstring base_, home_, outside_;
    Root root_;
};

class StoreWindows : public TempHome {};

// ---- set-up and the worker lock ---------------------------------------------------

TEST_F(StoreWindows, SetUpMakesTheWorkerDirectoriesAndRefusesWhatItCannotUse) {
    auto root = setUpDirectories(config());
    ASSERT_TRUE(root) << describe(root.error());
    const DWORD top = GetFileAttributesW(path(".fenn-transfers").c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit included, so it must be ruled
    // out before that bit means anything.
    ASSERT_NE(top, INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(top & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_TRUE(GetFileAttributesW(path(".fenn-transfers/v1").c_str()) & FILE_ATTRIBUTE_DIRECTORY);

    // A second set-up accepts what the first made, and takes back a
    // read-only mark, which would keep the worker from writing.
    SetFileAttributesW(path(".fenn-transfers").c_str(), FILE_ATTRIBUTE_READONLY);
    auto again = setUpDirectories(config());
    ASSERT_TRUE(again) << describe(again.error());
    EXPECT_FALSE(GetFileAttributesW(path(".fenn-transfers").c_str()) & FILE_ATTRIBUTE_READONLY);
    auto status = again->statNoFollow(".fenn-transfers/v1");
    ASSERT_TRUE(status) << describe(status.error());
    EXPECT_EQ(status->type, FileType::Directory);

    // The home itself is not created: set-up makes its directories inside a home that must already
    // be there.
    auto missing = setUpDirectories(Config{"", "", "", narrow(base_ + L"\\missing")});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().isNotFound()) << describe(missing.error());

    // A file where the worker's directory belongs is never taken for it.
    putAt(base_ + L"\\home2\\.fenn-transfers", "x");
    // home2 was made by putAt as the parent of the misplaced file, so this fails because of the
    // file and not because the home is missing.
    auto occupied = setUpDirectories(Config{"", "", "", narrow(base_ + L"\\home2")});
    ASSERT_FALSE(occupied);
    EXPECT_TRUE(is(occupied.error(), errNeedsReview)) << describe(occupied.error());

    auto notDirectory = Root::open(narrow(outside_ + L"\\secret.json"));
    ASSERT_FALSE(notDirectory);
    EXPECT_TRUE(is(notDirectory.error(), std::errc::not_a_directory)) << describe(notDirectory.error());

    // With no home in the config the answer depends on the account running the test, so it is only
    // checked for being there. A home that is given comes back unchanged.
    auto profile = homeDirectory(Config{});
    ASSERT_TRUE(profile) << describe(profile.error());
    EXPECT_FALSE(profile->empty());
    EXPECT_EQ(homeDirectory(config()), narrow(home_));
}

TEST_F(StoreWindows, OneWorkerHoldsTheLockUntilItLetsGo) {
    ASSERT_TRUE(setUpDirectories(config()));
    auto first = lockWorker(root_);
    ASSERT_TRUE(first) << describe(first.error());

    // A second worker in this very process is refused as the system
    // reports it, not as a file needing review.
    auto second = lockWorker(root_);
    // The first lock is still held by a live object in this process, so this checks that a lock
    // belongs to its handle and not to the process as a whole.
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code(), lockViolation())
        << describe(second.error());
    EXPECT_FALSE(is(second.error(), errNeedsReview));
    // The same refusal seen from a real second process, which opens the home by its path and
    // shares nothing with root_.
    EXPECT_EQ(lockFromAnotherProcess(home_), kChildRefused);

    ASSERT_TRUE(first->close());
    // The child gets the lock and gives it up by ending, which is why the third attempt below can
    // succeed.
    EXPECT_EQ(lockFromAnotherProcess(home_), kChildLocked);
    auto third = lockWorker(root_);
    ASSERT_TRUE(third) << describe(third.error());
    EXPECT_EQ(lockFromAnotherProcess(home_), kChildRefused);
}

// ---- whole files ------------------------------------------------------------------

TEST_F(StoreWindows, WholeFileWritesReplaceTheFileAndReadsStayWithinTheirLimit) {
    ASSERT_TRUE(setUpDirectories(config()));
    const std::string name = ".fenn-transfers/v1/a.receipt.json";
    // What a writer that died mid-write leaves behind.
    const std::string stale = name + ".12345.tmp";
    put(stale, R"({"status":"torn)");
    // The order matters: a longer text follows a shorter one, then come an empty one and a single
    // byte. A write that left the old tail in place would fail the comparison after the longest
    // text.
    for (std::string_view content : {R"({"status":"first"})", R"({"status":"second and longer"})", "", "x"}) {
        ASSERT_TRUE(writeWhole(root_, name, content)) << content;
        EXPECT_EQ(get(name), std::string(content));
        auto read = readLimited(root_, name, 1024);
        ASSERT_TRUE(read) << describe(read.error());
        EXPECT_EQ(*read, content);
    }
    EXPECT_EQ(get(stale), R"({"status":"torn)");
    // Just the target and the stranger's leftover remain after four writes, so each write's own
    // temporary is gone and the stale one was neither reused nor cleaned up.
    EXPECT_EQ(namesIn(path(".fenn-transfers/v1")), (std::set<std::string>{"a.receipt.json", "a.receipt.json.12345.tmp"}));

    // A write that cannot land leaves no temporary of its own behind.
    mkdir("w/occupied.json");
    // The target name is taken by a directory, so the content cannot be put in its place. The
    // listing of "w" below then shows that the failed write cleaned up after itself.
    EXPECT_FALSE(writeWhole(root_, "w/occupied.json", "x"));
    auto none = writeWhole(root_, "nodir/a.json", "x");
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().isNotFound()) << describe(none.error());
    EXPECT_EQ(namesIn(path("w")), std::set<std::string>{"occupied.json"});

    put("w/exact.json", std::string(100, 'p'));
    put("w/over.json", std::string(101, 'p'));
    put("w/empty.json", "");
    enum class Want { Read, NeedsReview, NotFound };
    struct Case {
        const char* name;
        int64_t limit;
        Want want;
    };
    // The limit is inclusive: 100 bytes pass a limit of 100 and are refused at 99, and an empty
    // file passes 0 but not -1. A file over its limit is refused as a whole, not cut. A directory
    // is refused like an oversized file, while a missing name keeps its own error so that callers
    // can tell the two apart.
    const Case cases[] = {
        {"w/exact.json", 100, Want::Read},         {"w/exact.json", 99, Want::NeedsReview},
        {"w/over.json", 100, Want::NeedsReview},   {"w/empty.json", 0, Want::Read},
        {"w/empty.json", -1, Want::NeedsReview},   {"w/occupied.json", 100, Want::NeedsReview},
        {"w/none.json", 100, Want::NotFound},      {"nodir/none.json", 100, Want::NotFound},
        {"w/../w/exact.json", 100, Want::Read},    {"W/EXACT.JSON", 100, Want::Read},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " limit " + std::to_string(c.limit));
        auto read = readLimited(root_, c.name, c.limit);
        switch (c.want) {
        case Want::Read:
            ASSERT_TRUE(read) << describe(read.error());
            // Compared with what plain Win32 reads under the same name, which also covers the
            // upper-case spelling and the path with ".." in it.
            EXPECT_EQ(*read, get(c.name));
            break;
        case Want::NeedsReview:
            ASSERT_FALSE(read);
            EXPECT_TRUE(is(read.error(), errNeedsReview)) << describe(read.error());
            break;
        case Want::NotFound:
            ASSERT_FALSE(read);
            EXPECT_TRUE(read.error().isNotFound()) << describe(read.error());
            EXPECT_FALSE(is(read.error(), errNeedsReview));
            break;
        }
    }
}

// Windows (NTFS, 10 1709 and later) frees a name at once when it is
// replaced or removed while another handle still reads the file, as Linux
// does; the worker relies on it for the phone's readers.
TEST_F(StoreWindows, AFileStillOpenDoesNotHoldItsName) {
    if (underWine())
        GTEST_SKIP() << "Wine does not model the POSIX-semantics rename and delete: a name held open stays taken";
    const std::string name = "w/state.json";
    put(name, "old");
    auto reader = root_.openRead(name);
    ASSERT_TRUE(reader) << describe(reader.error());
    // The reader opened above is still open here, which is the point: the replacement has to
    // succeed without waiting for it.
    auto replaced = writeWhole(root_, name, "new");
    ASSERT_TRUE(replaced) << describe(replaced.error());
    EXPECT_EQ(get(name), "new");
    char buf[16];
    auto n = reader->read(buf, sizeof buf);
    ASSERT_TRUE(n) << describe(n.error());
    // The handle belongs to the file it opened and not to the name, so it still gives the old
    // bytes after the name has moved on to the new file.
    EXPECT_EQ(std::string(buf, *n), "old");

    auto holder = root_.openRead(name);
    ASSERT_TRUE(holder) << describe(holder.error());
    auto removed = root_.remove(name);
    ASSERT_TRUE(removed) << describe(removed.error());
    EXPECT_FALSE(exists(name));
    // Creating the name again is the stricter check. With the older delete semantics a removed
    // file can linger until its last handle closes, and a create under its name is refused until
    // then.
    auto again = root_.createExclusive(name, 0600);
    ASSERT_TRUE(again) << describe(again.error());
    ASSERT_TRUE(again->writeAll("again"));
    ASSERT_TRUE(again->close());
    // By now the name belongs to a third file. The holder still reads "new" from the removed one,
    // while a fresh open by name gives "again".
    n = holder->read(buf, sizeof buf);
    ASSERT_TRUE(n) << describe(n.error());
    EXPECT_EQ(std::string(buf, *n), "new");
    EXPECT_EQ(get(name), "again");
}

// ---- names: create, rename, link, remove -------------------------------------------

TEST_F(StoreWindows, ExclusiveCreateAndRenamesKeepOrReplaceAsAsked) {
    put("d/f", "f");
    put("d/g", "g");
    mkdir("d/emptydir");
    auto taken = root_.createExclusive("d/f", 0600);
    ASSERT_FALSE(taken);
    EXPECT_TRUE(is(taken.error(), std::errc::file_exists)) << describe(taken.error());
    EXPECT_EQ(get("d/f"), "f");

    auto created = root_.createExclusive("d/new", 0600);
    ASSERT_TRUE(created) << describe(created.error());
    ASSERT_TRUE(created->writeAll("new bytes"));
    ASSERT_TRUE(created->sync());
    ASSERT_TRUE(created->close());
    EXPECT_EQ(get("d/new"), "new bytes");

    // An empty directory counts as occupied, and so does another spelling of a taken name: "D/G"
    // is the file d/g.
    for (const char* occupied : {"d/g", "d/emptydir", "D/G"}) {
        auto kept = root_.renameNoReplace("d/new", occupied);
        ASSERT_FALSE(kept) << occupied;
        EXPECT_TRUE(is(kept.error(), std::errc::file_exists)) << occupied << ": " << describe(kept.error());
    }
    // A refused rename leaves both sides as they were, so the caller can try another name with the
    // same source.
    EXPECT_EQ(get("d/g"), "g");
    EXPECT_EQ(get("d/new"), "new bytes");

    ASSERT_TRUE(root_.renameNoReplace("d/new", "d/moved"));
    EXPECT_FALSE(exists("d/new"));
    auto replaced = root_.rename("d/moved", "d/g");
    ASSERT_TRUE(replaced) << describe(replaced.error());
    EXPECT_EQ(get("d/g"), "new bytes");
    EXPECT_FALSE(exists("d/moved"));

    mkdir("w");
    // A rename may also change the directory. The destination directory has to exist, so it is
    // made just before.
    auto across = root_.rename("d/g", "w/g");
    ASSERT_TRUE(across) << describe(across.error());
    EXPECT_EQ(get("w/g"), "new bytes");
    EXPECT_FALSE(exists("d/g"));

    auto missing = root_.rename("d/none", "d/other");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().isNotFound()) << describe(missing.error());
    // "." is the root itself, which can be neither the source nor the target of a rename.
    for (auto [from, to] : {std::pair{".", "d/x"}, std::pair{"d/f", "."}}) {
        auto self = root_.rename(from, to);
        ASSERT_FALSE(self) << from << " -> " << to;
        EXPECT_TRUE(is(self.error(), std::errc::invalid_argument)) << describe(self.error());
    }

    // The mode's one meaning here: no owner write is the read-only mark.
    ASSERT_TRUE(root_.chmod("d/f", 0400));
    EXPECT_TRUE(GetFileAttributesW(path("d/f").c_str()) & FILE_ATTRIBUTE_READONLY);
    // Windows has a single read-only mark and no owner, group and others, so the mode read back is
    // the same for all three: 0400 lacks the write bit, sets the mark and returns as 0444.
    EXPECT_EQ(root_.stat("d/f")->mode, 0444u);
    ASSERT_TRUE(root_.chmod("d/f", 0600));
    EXPECT_FALSE(GetFileAttributesW(path("d/f").c_str()) & FILE_ATTRIBUTE_READONLY);

    ASSERT_TRUE(root_.makeDirectory("d/sub", 0700));
    // Making a directory that exists is an error at this level, in contrast to setUpDirectories,
    // which accepts what an earlier run made.
    auto twice = root_.makeDirectory("d/sub", 0700);
    ASSERT_FALSE(twice);
    EXPECT_TRUE(is(twice.error(), std::errc::file_exists)) << describe(twice.error());
}

TEST_F(StoreWindows, LinksShareOneIdentityAndRemovalLeavesFullDirectories) {
    put("d/f", "f");
    put("d/g", "g");
    auto occupied = root_.link("d/f", "d/g");
    ASSERT_FALSE(occupied);
    EXPECT_TRUE(is(occupied.error(), std::errc::file_exists)) << describe(occupied.error());
    EXPECT_EQ(get("d/g"), "g");

    auto linked = root_.link("d/f", "d/h");
    ASSERT_TRUE(linked) << describe(linked.error());
    auto f = root_.stat("d/f");
    auto h = root_.stat("d/h");
    auto g = root_.stat("d/g");
    ASSERT_TRUE(f && h && g);
    // Guards the two comparisons below: identities that were never filled in would be equal as
    // well, but with index 0.
    EXPECT_NE(f->identity.index, 0u);
    EXPECT_EQ(f->identity, h->identity);
    EXPECT_NE(f->identity, g->identity);
    EXPECT_EQ(h->type, FileType::Regular);
    EXPECT_EQ(h->size, 1);
    // Names are matched without regard to case, as everywhere on Windows.
    auto upper = root_.stat("D/F");
    ASSERT_TRUE(upper) << describe(upper.error());
    EXPECT_EQ(upper->identity, f->identity);

    // Removal takes one name. The file lives on under its other name with its content.
    ASSERT_TRUE(root_.remove("d/h"));
    EXPECT_FALSE(exists("d/h"));
    EXPECT_EQ(get("d/f"), "f");
    auto missing = root_.remove("d/h");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().isNotFound()) << describe(missing.error());

    // Removal is not recursive, so a directory with something in it is refused and its content
    // stays.
    put("d/full/x", "");
    auto full = root_.remove("d/full");
    ASSERT_FALSE(full);
    EXPECT_TRUE(is(full.error(), std::errc::directory_not_empty)) << describe(full.error());
    EXPECT_TRUE(exists("d/full/x"));
    mkdir("d/empty");
    ASSERT_TRUE(root_.remove("d/empty"));
    EXPECT_FALSE(exists("d/empty"));

    auto listing = root_.list("d");
    ASSERT_TRUE(listing) << describe(listing.error());
    std::map<std::string, FileType> entries;
    // Collected into a map so that the order of the listing does not matter. The expected entries
    // show that "h" and "empty" are gone and that "full" appears without the file inside it, as
    // the listing covers one level.
    for (const auto& e : *listing) entries.emplace(e.name, e.type);
    EXPECT_EQ(entries, (std::map<std::string, FileType>{
                           {"f", FileType::Regular}, {"g", FileType::Regular}, {"full", FileType::Directory}}));
    auto sub = root_.openRoot("d");
    ASSERT_TRUE(sub) << describe(sub.error());
    EXPECT_TRUE(sub->stat("f"));
    // The path would come back to the very file that "f" names, but on its way it climbs above the
    // directory this root was opened on, and that alone is refused.
    auto above = sub->stat("../d/f");
    ASSERT_FALSE(above);
    EXPECT_TRUE(is(above.error(), std::errc::cross_device_link)) << describe(above.error());
}

// ---- escapes -------------------------------------------------------------------------

TEST_F(StoreWindows, NoNameLeadsOutOfTheRootOrIntoAStream) {
    put("w/victim", "victim");
    put("x", "x");
    // Two kinds of refusal are kept apart: cross_device_link for a path that leads out of the
    // root, and invalid_argument for a name that cannot be a plain file name here, such as one
    // with a colon or a NUL.
    const auto exdev = std::errc::cross_device_link;
    const auto einval = std::errc::invalid_argument;
    struct Case {
        std::string name;
        std::vector<std::errc> refusedAs;
    };
    const std::string outsideSecret = narrow(outside_) + "\\secret.json";
    const std::vector<Case> cases = {
        {"../outside/secret.json", {exdev}},
        {"..", {exdev}},
        {"w/../../outside/secret.json", {exdev}},
        {"..\\outside\\secret.json", {exdev}},
        {"w\\..\\..\\outside\\secret.json", {exdev}},
        {outsideSecret, {exdev}},
        {"/outside/secret.json", {exdev}},
        {"\\outside\\secret.json", {exdev}},
        {"\\\\?\\" + outsideSecret, {exdev}},
        {"\\\\?\\C:\\Windows\\win.ini", {exdev}},
        {"\\\\localhost\\C$\\Windows\\win.ini", {exdev}},
        {"//localhost/C$/Windows/win.ini", {exdev}},
        {"w/victim:alt", {einval}},
        {"w/victim::$DATA", {einval}},
        {"./w:alt/victim", {einval}},
        // One letter and a colon is a drive to Windows, a stream of "x" to
        // a file system: refused as either.
        {"x:alt", {exdev, einval}},
        {"C:secret.json", {exdev, einval}},
        {std::string("w/victim\0/../../x", 17), {einval}},
        {std::string("w\0/../..", 8), {einval}},
    };
    using Op = std::function<Status(const std::string&)>;
    // Each operation is reduced to a function of one name. Where an operation takes two names, the
    // other one is valid, so a refusal can only come from the name under test. The fixed targets
    // "w/moved" and "w/linked" would show up in the final listing if a call had gone through.
    const std::vector<std::pair<const char*, Op>> ops = {
        {"openRead", [&](const std::string& n) { return asStatus(root_.openRead(n)); }},
        {"openReadWrite", [&](const std::string& n) { return asStatus(root_.openReadWrite(n, 0600)); }},
        {"createExclusive", [&](const std::string& n) { return asStatus(root_.createExclusive(n, 0600)); }},
        {"makeDirectory", [&](const std::string& n) { return root_.makeDirectory(n, 0700); }},
        {"stat", [&](const std::string& n) { return asStatus(root_.stat(n)); }},
        {"statNoFollow", [&](const std::string& n) { return asStatus(root_.statNoFollow(n)); }},
        {"chmod", [&](const std::string& n) { return root_.chmod(n, 0400); }},
        {"rename from", [&](const std::string& n) { return root_.rename(n, "w/moved"); }},
        {"rename to", [&](const std::string& n) { return root_.rename("w/victim", n); }},
        {"renameNoReplace to", [&](const std::string& n) { return root_.renameNoReplace("w/victim", n); }},
        {"link from", [&](const std::string& n) { return root_.link(n, "w/linked"); }},
        {"link to", [&](const std::string& n) { return root_.link("w/victim", n); }},
        {"remove", [&](const std::string& n) { return root_.remove(n); }},
        {"openRoot", [&](const std::string& n) { return asStatus(root_.openRoot(n)); }},
        {"list", [&](const std::string& n) { return asStatus(root_.list(n)); }},
        {"syncDirectory", [&](const std::string& n) { return root_.syncDirectory(n); }},
        {"readLimited", [&](const std::string& n) { return asStatus(readLimited(root_, n, 1024)); }},
        {"writeWhole", [&](const std::string& n) { return writeWhole(root_, n, R"({"status":"planted"})"); }},
    };
    for (const auto& c : cases) {
        for (const auto& [opName, op] : ops) {
            SCOPED_TRACE(std::string(opName) + " \"" + c.name + "\"");
            Status st = op(c.name);
            // Fatal on purpose: a call that succeeded may have changed the tree, and the cases
            // after it would no longer test what they say.
            ASSERT_FALSE(st);
            const bool asWanted = std::any_of(c.refusedAs.begin(), c.refusedAs.end(),
                                              [&](std::errc e) { return is(st.error(), e); });
            EXPECT_TRUE(asWanted) << describe(st.error());
        }
    }
    // Nothing was read, moved, linked, made or marked anywhere.
    expectOutsideUntouched();
    EXPECT_EQ(namesIn(home_), (std::set<std::string>{"w", "x"}));
    EXPECT_EQ(namesIn(path("w")), std::set<std::string>{"victim"});
    EXPECT_EQ(get("w/victim"), "victim");
    // Covers chmod with the names that carry a stream suffix: the mark must not have landed on the
    // file in front of the colon.
    EXPECT_FALSE(GetFileAttributesW(path("w/victim").c_str()) & FILE_ATTRIBUTE_READONLY);
    // A stream does not appear in a directory listing, so the comparison of names above would miss
    // one created on "x". It is asked for by its own name instead.
    EXPECT_FALSE(getAt(path("x") + L":alt"));

    // A NUL would cut the name short where the system reads it.
    const std::string cut("w\0/..", 5);
    // openDirectory and regular answer other malformed paths with errNeedsReview, as the tests
    // below show, but a NUL gets invalid_argument from them too. The strings have explicit lengths
    // so that the NUL and what follows it really reach the call.
    for (auto [what, st] : {std::pair{"Root::open", asStatus(Root::open(narrow(home_) + std::string("\0\\..", 4)))},
                            std::pair{"openDirectory", asStatus(openDirectory(root_, cut))},
                            std::pair{"regular", asStatus(regular(root_, std::string("w/victim\0x", 10)))}}) {
        ASSERT_FALSE(st) << what;
        EXPECT_TRUE(is(st.error(), einval)) << what << ": " << describe(st.error());
    }

    // ".." that stays inside is followed.
    auto inside = readLimited(root_, "w/../w/victim", 1024);
    ASSERT_TRUE(inside) << describe(inside.error());
    EXPECT_EQ(*inside, "victim");
}

// ---- regular and openDirectory --------------------------------------------------------

TEST_F(StoreWindows, RegularOpensOnlyAPlainFileThatStaysPut) {
    put("r/plain.txt", "hello");
    // A second hard link does not make a file less plain: regular accepts it under both names, and
    // under another case.
    ASSERT_TRUE(root_.link("r/plain.txt", "r/second.txt"));
    for (const char* name : {"r/plain.txt", "r/second.txt", "R/PLAIN.TXT"}) {
        auto file = regular(root_, name);
        ASSERT_TRUE(file) << name << ": " << describe(file.error());
        char buf[16];
        auto n = file->read(buf, sizeof buf);
        ASSERT_TRUE(n);
        EXPECT_EQ(std::string(buf, *n), "hello") << name;
    }
    // regular is stricter than the Root calls. It refuses a spelling with an empty, "." or ".."
    // component even where it would lead to the plain file, while readLimited follows a ".." that
    // stays inside.
    for (const char* refused : {"r", ".", "..", "r//plain.txt", "r/./plain.txt", "r/../r/plain.txt", "../home/r/plain.txt",
                                "r\\plain.txt", "r/pl:ain.txt", "r/plain.txt:alt", "r/.."}) {
        auto file = regular(root_, refused);
        ASSERT_FALSE(file) << refused;
        EXPECT_TRUE(is(file.error(), errNeedsReview)) << refused << ": " << describe(file.error());
    }
    auto missing = regular(root_, "r/none.txt");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().isNotFound()) << describe(missing.error());
    // Absence must stay distinguishable from refusal, since a file that is not there is an
    // ordinary state and one that fails the checks is not.
    EXPECT_FALSE(is(missing.error(), errNeedsReview));

    // A name swapped between the status and the open: for another file,
    // then for a directory.
    struct Swap {
        const char* name;
        std::function<void()> swap;
    };
    put("r/victim.txt", "victim");
    put("r/other.txt", "swapped in");
    put("r/tobedir.txt", "x");
    const Swap swaps[] = {
        {"r/victim.txt",
         [&] {
             // What takes the name is again a regular file, so looking at the type alone would not
             // notice. The swap shows only because the file that was opened is not the one whose
             // status was taken.
             EXPECT_TRUE(MoveFileExW(path("r/other.txt").c_str(), path("r/victim.txt").c_str(),
                                     MOVEFILE_REPLACE_EXISTING))
                 << GetLastError();
         }},
        {"r/tobedir.txt",
         [&] {
             EXPECT_TRUE(DeleteFileW(path("r/tobedir.txt").c_str())) << GetLastError();
             EXPECT_TRUE(CreateDirectoryW(path("r/tobedir.txt").c_str(), nullptr)) << GetLastError();
         }},
    };
    for (const auto& s : swaps) {
        // Set for this single call and cleared straight after it, so the swap falls between the
        // two steps of regular and the other calls in the test run undisturbed.
        testing::betweenRegularSteps = s.swap;
        auto file = regular(root_, s.name);
        testing::betweenRegularSteps = nullptr;
        ASSERT_FALSE(file) << s.name;
        EXPECT_TRUE(is(file.error(), errNeedsReview)) << s.name << ": " << describe(file.error());
    }
}

TEST_F(StoreWindows, OpenDirectoryWalksPlainDirectoriesOnly) {
    put("a/b/c/f.json", "deep");
    put("a/file", "x");
    auto deep = openDirectory(root_, "a/b/c");
    ASSERT_TRUE(deep) << describe(deep.error());
    EXPECT_EQ(readLimited(*deep, "f.json", 100), "deep");
    // The directory that was opened acts as a root of its own, so going up and back down into it
    // is refused although it ends at the same file.
    auto above = readLimited(*deep, "../c/f.json", 100);
    ASSERT_FALSE(above);
    EXPECT_TRUE(is(above.error(), std::errc::cross_device_link)) << describe(above.error());

    // "." by itself is allowed and means the root. As one component among others, as in "./a" or
    // "a/./b", it is refused below, and so is the empty path.
    auto self = openDirectory(root_, ".");
    ASSERT_TRUE(self) << describe(self.error());
    EXPECT_TRUE(self->stat("a/file"));

    for (const char* refused : {"a//b", "a/./b", "a/b/..", "..", "a/file", "a/", "/a", "a\\b", "a:b", "", "./a"}) {
        auto dir = openDirectory(root_, refused);
        ASSERT_FALSE(dir) << '"' << refused << '"';
        EXPECT_TRUE(is(dir.error(), errNeedsReview)) << refused << ": " << describe(dir.error());
    }
    // The gap is in the middle of the path. It is reported as not found, like a missing last
    // component, and not as a path that breaks the rules.
    auto missing = openDirectory(root_, "a/missing/c");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().isNotFound()) << describe(missing.error());
    EXPECT_FALSE(is(missing.error(), errNeedsReview));
}

// ---- what only Windows itself can show -------------------------------------------------

// Writes a junction at `at` (an empty directory) that leads to `target`.
DWORD makeJunction(const std::wstring& at, const std::wstring& target) {
    // A directory can be opened as a handle only with FILE_FLAG_BACKUP_SEMANTICS.
    // FILE_FLAG_OPEN_REPARSE_POINT makes the call open the entry itself instead of following a
    // junction that may be there already.
    HANDLE dir = CreateFileW(at.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (dir == INVALID_HANDLE_VALUE) return GetLastError();
    // The mount-point record: tag, data length, reserved, then the offsets
    // and lengths of the substitute and print names, then both names, each
    // followed by a NUL.
    const std::wstring substitute = L"\\??\\" + target;
    const size_t subBytes = substitute.size() * sizeof(wchar_t);
    // Four 16-bit fields make 8 bytes, then come the substitute name with its NUL and an empty
    // print name that is just its NUL. With the 16 bytes above this gives 28, and the whole record
    // with its 8-byte header has 36.
    const size_t dataLength = 8 + subBytes + 2 + 2;
    std::vector<unsigned char> record(8 + dataLength, 0);
    auto put16 = [&](size_t at, size_t v) {
        const uint16_t x = static_cast<uint16_t>(v);
        std::memcpy(record.data() + at, &x, 2);
    };
    const uint32_t tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(record.data(), &tag, 4);
    put16(4, dataLength);
    // The offsets count from the start of the names at byte 16, and the lengths leave out the
    // NULs. For a substitute name of 16 bytes the four values are 0, 16, 18 and 0.
    put16(8, 0);
    put16(10, subBytes);
    put16(12, subBytes + 2);
    put16(14, 0);
    std::memcpy(record.data() + 16, substitute.data(), subBytes);
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(dir, FSCTL_SET_REPARSE_POINT, record.data(), static_cast<DWORD>(record.size()),
                                    nullptr, 0, &returned, nullptr);
    // Taken before CloseHandle, which may change the thread's last error.
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    CloseHandle(dir);
    return error;
}

searchRequest folderRequest(const char* path) {
    searchRequest r;
    r.Path = path;
    // Hidden names are included so that an entry missing from a scan cannot be put down to the
    // rule for hidden names.
    r.IncludeHidden = true;
    return r;
}

TEST_F(StoreWindows, AJunctionInsideTheHomeIsNeverPassed) {
    if (underWine()) GTEST_SKIP() << "Wine does not model junctions: FSCTL_SET_REPARSE_POINT is not supported";
    put("links/plain.json", "{}");
    put("w/inner.json", "{}");
    mkdir("links/out");
    mkdir("links/in");
    ASSERT_EQ(makeJunction(path("links/out"), outside_), DWORD{ERROR_SUCCESS});
    // One that would stay inside is refused too: no reparse point is asked
    // where it leads.
    ASSERT_EQ(makeJunction(path("links/in"), path("w")), DWORD{ERROR_SUCCESS});
    // A control: plain Win32 does pass the junction and reads the secret, so the refusals that
    // follow are the store's own doing and not the effect of a junction that leads nowhere.
    ASSERT_TRUE(getAt(path("links/out/secret.json"))) << "the junction does not lead outside";

    for (const char* junction : {"links/out", "links/in"}) {
        SCOPED_TRACE(junction);
        // Each path names a file that really exists behind its junction, so "not found" would be a
        // wrong answer here.
        const std::string through = std::string(junction) + (junction == std::string("links/out") ? "/secret.json" : "/inner.json");
        auto status = root_.statNoFollow(junction);
        ASSERT_TRUE(status) << describe(status.error());
        // Looking at the junction itself is allowed, and it is reported neither as a directory nor
        // as a symbolic link. Code that walks only entries of type Directory therefore stays out
        // of it.
        EXPECT_EQ(status->type, FileType::Other);
        for (auto [what, st] : {std::pair{"stat", asStatus(root_.stat(junction))},
                                std::pair{"readLimited", asStatus(readLimited(root_, through, 1024))},
                                std::pair{"openRoot", asStatus(root_.openRoot(junction))},
                                std::pair{"list", asStatus(root_.list(junction))},
                                std::pair{"writeWhole", writeWhole(root_, std::string(junction) + "/planted.json", "{}")}}) {
            ASSERT_FALSE(st) << what;
            EXPECT_TRUE(is(st.error(), std::errc::cross_device_link)) << what << ": " << describe(st.error());
        }
        // The same obstacle, answered differently by layer: the Root calls above report
        // cross_device_link, while these two turn it into errNeedsReview.
        for (auto [what, st] : {std::pair{"openDirectory", asStatus(openDirectory(root_, junction))},
                                std::pair{"regular", asStatus(regular(root_, through))}}) {
            ASSERT_FALSE(st) << what;
            EXPECT_TRUE(is(st.error(), errNeedsReview)) << what << ": " << describe(st.error());
        }
    }
    auto listing = root_.list("links");
    ASSERT_TRUE(listing) << describe(listing.error());
    std::map<std::string, FileType> entries;
    for (const auto& e : *listing) entries.emplace(e.name, e.type);
    EXPECT_EQ(entries, (std::map<std::string, FileType>{
                           {"in", FileType::Other}, {"out", FileType::Other}, {"plain.json", FileType::Regular}}));

    // The scan succeeds and leaves both junctions out, even as entries; it neither fails on them
    // nor lists inner.json. Entry paths are relative to the requested folder, hence "plain.json"
    // and not "links/plain.json".
    auto scan = scanSearchLimit(Context(), root_, nullptr, 1000, nullptr, folderRequest("links"));
    ASSERT_TRUE(scan) << describe(scan.error());
    ASSERT_EQ(scan->size(), 1u);
    EXPECT_EQ(scan->front().Path, "plain.json");

    // Never run: the check below needs only the direct answer of add and no events.
    asio::io_context io;
    auto watcher = DirectoryWatcher::create(io.get_executor());
    ASSERT_TRUE(watcher);
    auto home = directoryPath(root_);
    ASSERT_TRUE(home) << describe(home.error());
    EXPECT_FALSE((*watcher)->add(*home + "/links/out"));

    // Removing the junction removes it alone.
    ASSERT_TRUE(root_.remove("links/out"));
    EXPECT_FALSE(exists("links/out"));
    expectOutsideUntouched();
    EXPECT_EQ(namesIn(path("w")), std::set<std::string>{"inner.json"});
}

TEST_F(StoreWindows, ASymbolicLinkInsideTheHomeIsNeverPassed) {
    if (underWine())
        GTEST_SKIP() << "Wine does not model Windows symbolic links: CreateSymbolicLinkW reports success and makes none";
    mkdir("links");
    // With this flag an account without the special privilege can still make links when Developer
    // Mode is on.
    const DWORD unprivileged = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (!CreateSymbolicLinkW(path("links/file").c_str(), (outside_ + L"\\secret.json").c_str(), unprivileged)) {
        const DWORD e = GetLastError();
        // Only a missing privilege is a reason to skip. Any other error fails the test, so that a
        // mistake in the set-up is not hidden as a skip.
        if (e == ERROR_PRIVILEGE_NOT_HELD)
            GTEST_SKIP() << "this account may not create symbolic links (no Developer Mode, no privilege)";
        FAIL() << "CreateSymbolicLinkW: " << e;
    }
    // Windows keeps file and directory links apart, and a link to a directory needs the flag for
    // it when it is made.
    ASSERT_TRUE(CreateSymbolicLinkW(path("links/dir").c_str(), outside_.c_str(),
                                    SYMBOLIC_LINK_FLAG_DIRECTORY | unprivileged))
        << GetLastError();
    ASSERT_TRUE(getAt(path("links/file"))) << "the link does not lead outside";

    for (const char* link : {"links/file", "links/dir"}) {
        auto status = root_.statNoFollow(link);
        ASSERT_TRUE(status) << describe(status.error());
        EXPECT_EQ(status->type, FileType::Symlink) << link;
        // A mode change on a link is refused outright. It must not pass through and mark the
        // outside file read-only.
        auto mode = root_.chmod(link, 0400);
        ASSERT_FALSE(mode) << link;
        EXPECT_TRUE(is(mode.error(), std::errc::operation_not_supported)) << describe(mode.error());
    }
    for (auto [what, st] : {std::pair{"readLimited file", asStatus(readLimited(root_, "links/file", 1024))},
                            std::pair{"readLimited dir", asStatus(readLimited(root_, "links/dir/secret.json", 1024))},
                            std::pair{"writeWhole file", writeWhole(root_, "links/file", "{}")},
                            std::pair{"writeWhole dir", writeWhole(root_, "links/dir/planted.json", "{}")},
                            std::pair{"list dir", asStatus(root_.list("links/dir"))}}) {
        ASSERT_FALSE(st) << what;
        EXPECT_TRUE(is(st.error(), std::errc::cross_device_link)) << what << ": " << describe(st.error());
    }
    for (auto [what, st] : {std::pair{"regular file", asStatus(regular(root_, "links/file"))},
                            std::pair{"regular through dir", asStatus(regular(root_, "links/dir/secret.json"))},
                            std::pair{"openDirectory", asStatus(openDirectory(root_, "links/dir"))}}) {
        ASSERT_FALSE(st) << what;
        EXPECT_TRUE(is(st.error(), errNeedsReview)) << what << ": " << describe(st.error());
    }
    // links/file leads to an ordinary JSON file and would be an entry if links were followed. The
    // scan still counts as successful, only with nothing in it.
    auto scan = scanSearchLimit(Context(), root_, nullptr, 1000, nullptr, folderRequest("links"));
    ASSERT_TRUE(scan) << describe(scan.error());
    EXPECT_TRUE(scan->empty());

    // Removing a link takes the link alone, also for the one that leads to a directory with
    // something in it. The check of the outside directory at the end confirms it.
    ASSERT_TRUE(root_.remove("links/file"));
    ASSERT_TRUE(root_.remove("links/dir"));
    EXPECT_TRUE(namesIn(path("links")).empty());
    expectOutsideUntouched();
}

// A phone's path may not reach the worker's directory by another of its
// names; Windows answers to the name in any case and, where the volume
// keeps them, to its 8.3 alias.
TEST_F(StoreWindows, TheWorkerDirectoryAnswersToItsCaseVariants) {
    ASSERT_TRUE(setUpDirectories(config()));
    auto real = root_.stat(".fenn-transfers");
    ASSERT_TRUE(real);
    // The second spelling goes down into v1 and back up, so a comparison of text would not see
    // that it is the same directory; its identity does.
    for (const char* alias : {".FENN-TRANSFERS", ".Fenn-Transfers/V1/.."}) {
        auto st = root_.stat(alias);
        ASSERT_TRUE(st) << alias << ": " << describe(st.error());
        EXPECT_EQ(st->identity, real->identity) << alias;
    }
    // The last spelling has a dot after the name. Win32 path handling drops trailing dots, so it
    // would name the worker's directory as well.
    for (const char* phonePath : {".FENN-TRANSFERS/v1/a.job.json", ".Fenn-Transfers", ".fenn-transfers./v1"})
        EXPECT_FALSE(safePath(phonePath)) << phonePath;
}

TEST_F(StoreWindows, TheWorkerDirectoryAnswersToItsShortName) {
    if (underWine())
        GTEST_SKIP() << "Wine does not model the volume's 8.3 aliases: its short names (\"_FEN~YJH\") are its own, "
                        "not the FENN-T~1 form Windows gives";
    ASSERT_TRUE(setUpDirectories(config()));
    std::wstring full(32768, L'\0');
    // Returns the length without the terminator when the result fits and the needed size when it
    // does not, so both zero and a value at or above the buffer's size are failures.
    const DWORD n = GetShortPathNameW(path(".fenn-transfers").c_str(), full.data(), static_cast<DWORD>(full.size()));
    ASSERT_GT(n, 0u) << GetLastError();
    ASSERT_LT(n, full.size());
    full.resize(n);
    // Just the last component is wanted: the folders above may have been shortened too, but the
    // store gets its names relative to the home.
    const std::string alias = narrow(full.substr(full.rfind(L'\\') + 1));
    // Windows returns the long name unchanged when a file has no short one, so an equal name means
    // there is no alias to test.
    if (alias == ".fenn-transfers") GTEST_SKIP() << "this volume keeps no 8.3 names";
    EXPECT_TRUE(alias.starts_with("FENN-T~")) << alias;
    auto real = root_.stat(".fenn-transfers");
    auto byAlias = root_.stat(alias);
    ASSERT_TRUE(real && byAlias) << describe(byAlias);
    EXPECT_EQ(byAlias->identity, real->identity);
    for (const std::string& p : {alias, alias + "/v1/a.job.json"}) EXPECT_FALSE(safePath(p)) << p;
}

// ---- the search scan, token and watcher ---------------------------------------------------

class SearchWindows : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        // An ASSERT that fails in the base SetUp returns from that function alone, so it has to be
        // asked for here before the home is used.
        if (HasFatalFailure()) return;
        mkdir("folder");
        request_.Path = "folder";
    }
    void file(std::string_view rel, std::string_view bytes = "") const { put("folder/" + std::string(rel), bytes); }
    // The default limit is far above what these tests create, so a scan fails on its bound only
    // where a test passes a small one.
    Result<searchListing> scan(size_t limit = 1000000, const ScanDirectoryCallback& directory = nullptr,
                               const ScanCheckCallback& check = nullptr) const {
        return scanSearchLimit(ctx_, root_, directory, limit, check, request_);
    }
    static std::map<std::string, std::string> types(const searchListing& listing) {
        std::map<std::string, std::string> out;
        for (const auto& e : listing) out.emplace(e.Path, e.Type);
        return out;
    }

    // A member so that a test can cancel the very context that scan uses.
    Context ctx_;
    searchRequest request_;
};

TEST_F(SearchWindows, TheScanListsEveryEntryWithItsFields) {
    file("a.txt", "abc");
    file("sub/b.txt", "hello");
    file("sub/deeper/c.bin", std::string(70000, 'c'));
    std::vector<std::pair<std::string, size_t>> directories;
    // Records what the scan reports for each directory it reads: its path, with the requested
    // folder in front, and how many entries it holds directly.
    auto listing = scan(1000000, [&](std::string_view p, size_t n) { directories.emplace_back(p, n); });
    ASSERT_TRUE(listing) << describe(listing.error());
    std::map<std::string, searchEntry> byPath;
    // emplace refuses a key it already has, so an entry listed twice is caught here instead of
    // disappearing into the map.
    for (const auto& e : *listing) EXPECT_TRUE(byPath.emplace(e.Path, e).second) << "twice: " << e.Path;
    ASSERT_EQ(byPath.size(), 5u);
    // The expected times come from Root::stat, so the scan and a direct status have to agree to
    // the second.
    auto modified = [&](const char* rel) { return root_.stat(std::string("folder/") + rel)->modifiedSeconds; };
    const std::vector<searchEntry> want = {
        {"a.txt", "file", 3, modified("a.txt")},
        {"sub", "directory", 0, modified("sub")},
        {"sub/b.txt", "file", 5, modified("sub/b.txt")},
        {"sub/deeper", "directory", 0, modified("sub/deeper")},
        {"sub/deeper/c.bin", "file", 70000, modified("sub/deeper/c.bin")},
    };
    for (const auto& w : want) EXPECT_EQ(byPath[w.Path], w) << w.Path;
    // A check against the clock as well: had the scan and stat both converted the Windows time
    // wrongly, they would agree with each other but not with now. The extra second above allows
    // for rounding.
    const int64_t now = static_cast<int64_t>(time(nullptr));
    EXPECT_GT(byPath["a.txt"].Modified, now - 300);
    EXPECT_LE(byPath["a.txt"].Modified, now + 1);
    // Each directory is reported before any directory below it.
    EXPECT_EQ(directories, (std::vector<std::pair<std::string, size_t>>{
                               {"folder", 2}, {"folder/sub", 2}, {"folder/sub/deeper", 1}}));

    auto missing = scanSearchLimit(Context(), root_, nullptr, 10, nullptr, folderRequest("nothere"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().isNotFound()) << describe(missing.error());
}

TEST_F(SearchWindows, TheScanLeavesOutSkipNamesAlwaysAndHiddenNamesUnlessAsked) {
    file("keep.txt");
    for (const char* skip : {".git", "node_modules", ".build", "__pycache__", ".fenn-transfers"}) {
        // Each skipped name is laid out three ways: as a directory at the top, as a plain file in
        // "sub", and as a directory further down. The rule thus has to go by the name, whatever
        // the type or the depth.
        file(std::string(skip) + "/inside.txt");
        file(std::string("sub/") + skip);
        file(std::string("sub/deep/") + skip + "/x");
    }
    file(".profile");
    file(".config/settings");
    file("sub/.hidden-dir/visible-name.txt");
    struct Case {
        bool includeHidden;
        std::map<std::string, std::string> want;
    };
    const std::map<std::string, std::string> always = {
        {"keep.txt", "file"}, {"sub", "directory"}, {"sub/deep", "directory"}};
    auto with = [&](std::map<std::string, std::string> more) {
        more.insert(always.begin(), always.end());
        return more;
    };
    // Asking for hidden names brings back .profile and .config but not .git or .build, which begin
    // with a dot too. Without it visible-name.txt is missing although its own name is not hidden,
    // because a hidden directory is not entered.
    const Case cases[] = {
        {false, always},
        {true, with({{".profile", "file"},
                     {".config", "directory"},
                     {".config/settings", "file"},
                     {"sub/.hidden-dir", "directory"},
                     {"sub/.hidden-dir/visible-name.txt", "file"}})},
    };
    for (const auto& c : cases) {
        request_.IncludeHidden = c.includeHidden;
        auto listing = scan();
        ASSERT_TRUE(listing) << describe(listing.error());
        EXPECT_EQ(types(*listing), c.want) << "hidden " << c.includeHidden;
    }
}

TEST_F(SearchWindows, TheScanStopsAtItsBoundsCheckAndCancellation) {
    file("one");
    file("two");
    auto two = scan(2);
    ASSERT_TRUE(two) << describe(two.error());
    EXPECT_EQ(two->size(), 2u);
    // One entry past the limit fails the whole scan. A shortened listing would look complete to
    // the caller.
    file("three");
    auto over = scan(2);
    ASSERT_FALSE(over);
    EXPECT_TRUE(is(over.error(), errNeedsReview)) << describe(over.error());

    // As deep as allowed, then one level more.
    std::string dir = "folder";
    for (int level = 1; level <= kScanMaxDepth; ++level) {
        dir += "/d";
        ASSERT_TRUE(root_.makeDirectory(dir, 0700)) << "level " << level;
    }
    auto deepest = root_.createExclusive(dir + "/deepest.txt", 0600);
    ASSERT_TRUE(deepest) << describe(deepest.error());
    ASSERT_TRUE(deepest->close());
    auto deep = scan();
    ASSERT_TRUE(deep) << describe(deep.error());
    // The three files at the top, one entry for each of the kScanMaxDepth directories, and
    // deepest.txt in the last one.
    EXPECT_EQ(deep->size(), 3u + kScanMaxDepth + 1);
    // The extra directory is empty, so its mere presence beyond the allowed depth is enough to
    // fail the scan. It is removed again below, so that the later scans fail for their own
    // reasons.
    ASSERT_TRUE(root_.makeDirectory(dir + "/d", 0700));
    auto tooDeep = scan();
    ASSERT_FALSE(tooDeep);
    EXPECT_TRUE(is(tooDeep.error(), errNeedsReview)) << describe(tooDeep.error());
    ASSERT_TRUE(root_.remove(dir + "/d"));

    const ErrorIdentity stop{"stop"};
    int calls = 0;
    // The callback's own error has to come back unchanged, and the count shows that the scan stops
    // at once and does not call the check again after it has failed.
    auto stopped = scan(1000000, nullptr, [&]() -> Status {
        if (++calls == 3) return fail(stop);
        return {};
    });
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(is(stopped.error(), stop)) << describe(stopped.error());
    EXPECT_EQ(calls, 3);

    // Comes last because the scans of this fixture share the context, and each later one would end
    // as cancelled too.
    ctx_.cancel();
    auto cancelled = scan();
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(is(cancelled.error(), errCancelled)) << describe(cancelled.error());
}

TEST(SearchWindowsToken, TokensAreDistinctLowerCaseHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string token = searchToken().value();
        // 32 hexadecimal digits can carry 128 bits, so a repeat among 200 random tokens would
        // point to the generator and not to chance.
        EXPECT_EQ(token.size(), 32u) << token;
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// One thread runs the io_context, and a coroutine on the strand collects what the watcher reports.
// The test thread changes files and looks at the collected events only through functions posted to
// that strand. Each stage takes a count after a quiet spell and then waits for it to grow, or
// checks that it does not.
TEST_F(SearchWindows, TheWatcherReportsChangesInWatchedDirectoriesOnlyAndThenClosed) {
    using Event = DirectoryWatcher::Event;
    file("sub/x", "x");
    auto home = directoryPath(root_);
    ASSERT_TRUE(home) << describe(home.error());
    const std::string folder = *home + "/folder";

    asio::io_context io;
    auto strand = asio::make_strand(io);
    auto created = DirectoryWatcher::create(strand);
    ASSERT_TRUE(created) << describe(created.error());
    DirectoryWatcher& watcher = **created;
    ASSERT_TRUE(watcher.add(folder));
    ASSERT_TRUE(watcher.add(folder + "/sub"));
    auto notDirectory = watcher.add(folder + "/sub/x");
    ASSERT_FALSE(notDirectory);
    EXPECT_TRUE(is(notDirectory.error(), std::errc::not_a_directory)) << describe(notDirectory.error());
    auto missing = watcher.add(folder + "/none");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().isNotFound()) << describe(missing.error());

    // Touched on the strand only.
    std::vector<Event> events;
    bool finished = false;
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
            for (;;) {
                // Each call gives one event. Closed is the last one and ends the loop, and
                // finished tells the test thread that the coroutine got there.
                const Event e = co_await watcher.next();
                events.push_back(e);
                if (e == Event::Closed) break;
            }
            finished = true;
        },
        asio::detached);
    // Kept running after the waiter ends, for the checks posted to the strand.
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    // Declared after everything the running thread uses, so it is destroyed first: the thread is
    // stopped and joined before the events, the watcher and the io_context go. This also covers an
    // early return from a failed ASSERT, where a thread still joinable would end the program.
    struct Join {
        asio::io_context& io;
        std::thread& thread;
        ~Join() {
            io.stop();
            if (thread.joinable()) thread.join();
        }
    } join{io, runner};

    // Runs fn on the strand and waits for it, so fn never overlaps the coroutine and needs no
    // lock. The wait is also what makes capturing by reference valid. It needs the runner thread
    // to be going, and calling it from the strand itself would wait forever.
    auto onStrand = [&](auto fn) {
        std::promise<void> done;
        asio::post(strand, [&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    };
    auto changes = [&] {
        size_t n = 0;
        onStrand([&] { n = static_cast<size_t>(std::count(events.begin(), events.end(), Event::Change)); });
        return n;
    };
    // Waits for a change past `seen`; false if none came in ten seconds.
    auto changeAfter = [&](size_t seen) {
        // 200 rounds of 50 ms make the ten seconds. A change that has arrived already returns at
        // once, so the full wait is spent only on a failure.
        for (int i = 0; i < 200; ++i) {
            if (changes() > seen) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    // Time for notifications already on their way to arrive, so that the next count is a fair
    // starting point and not raised later by an earlier change.
    auto quiet = [] { std::this_thread::sleep_for(std::chrono::milliseconds(700)); };

    quiet();
    EXPECT_EQ(changes(), 0u) << "a change reported before anything changed";
    file("new.txt", "n");
    EXPECT_TRUE(changeAfter(0)) << "no change for a new file in the folder";

    // The subdirectory's own watch, with the folder's gone.
    onStrand([&] { watcher.remove(folder); });
    quiet();
    // Counted after the quiet spell, because one new file may bring more than one event and the
    // total is not known in advance.
    size_t seen = changes();
    file("sub/y", "y");
    EXPECT_TRUE(changeAfter(seen)) << "no change for a new file in the subdirectory";

    onStrand([&] { watcher.remove(folder + "/sub"); });
    quiet();
    seen = changes();
    file("after-remove.txt", "z");
    file("sub/after-remove.txt", "z");
    quiet();
    // An exact comparison: files were added in both directories, and not a single event may have
    // come from either.
    EXPECT_EQ(changes(), seen) << "a change reported for a directory no longer watched";

    // A directory that was removed can be watched again. The count in seen is still valid as a
    // starting point, since it has just been shown not to have moved.
    ASSERT_TRUE(watcher.add(folder));
    file("again.txt", "a");
    EXPECT_TRUE(changeAfter(seen)) << "no change once watched again";

    onStrand([&] { watcher.close(); });
    bool closed = false;
    // Polls finished on the strand for up to ten seconds, because the waiter receives Closed at
    // some time after close has returned.
    for (int i = 0; i < 200 && !closed; ++i) {
        onStrand([&] { closed = finished; });
        if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(closed) << "the waiter never saw Closed";
    // A failed ASSERT in here leaves just this function. onStrand still completes its promise
    // afterwards, so the test thread is not left waiting.
    onStrand([&] {
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), Event::Closed);
        EXPECT_EQ(std::count(events.begin(), events.end(), Event::Error), 0);
    });
    EXPECT_FALSE(watcher.add(folder)) << "a closed watcher took a directory";
}

}  // namespace
}  // namespace fenn::transfers
