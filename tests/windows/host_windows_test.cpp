// The host layer through the real Windows interfaces (run under Wine in
// the project's own prefix): the saved registration through data
// protection, the sign-in entry in the per-user Run key, and the names the
// set-up fields start with.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "host/identity.hpp"
#include "host/registration.hpp"
#include "host/startup.hpp"

namespace fs = std::filesystem;

namespace fenn::host {
namespace {

// Checks the host layer by changing real per-user state and reading it back by a separate route.
// The fixture removes the saved registration before and after a test and turns the sign-in entry
// off at the end, so one test's leftovers do not reach the next. The registration tests save a
// sample, load it again and look at the raw bytes in the file. The sign-in test writes through
// setStartup and reads the registry directly with runValue, while setRunValue plants the older
// entry name.
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

remote::Settings sample() {
    remote::Settings s;
    s.Service = "https://connect.example";
    s.DeviceID = "11111111-2222-4333-8444-555555555555";
    s.HostToken = "a-secret-host-token-that-must-not-be-stored-in-clear";
    s.Name = "Den PC";
    s.Username = "DEN\\ann";
    s.Port = 22;
    s.Fingerprint = "SHA256:abc";
    return s;
}

std::optional<std::wstring> runValue(const wchar_t* name) {
    wchar_t buffer[2048] = {};
    // The registry call counts bytes, not characters: 2048 wide characters of two bytes each make
    // 4096 here.
    DWORD size = sizeof buffer;
    // The flag accepts string values only, so a missing value, one of another type and one too
    // long for the buffer all come back as nullopt.
    if (::RegGetValueW(HKEY_CURRENT_USER, kRunKey, name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return std::wstring(buffer);
}

void setRunValue(const wchar_t* name, const std::wstring& value) {
    HKEY key = nullptr;
    // Opens the key, or creates it in a fresh profile that has none. A failed assertion returns
    // from this helper only; the calling test goes on.
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
}

class HostWindows : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(removeLocal()); }
    void TearDown() override {
        (void)removeLocal();
        (void)setStartup(false, "C:\\Fenn\\fenn-companion.exe");
    }
};

TEST_F(HostWindows, TheRegistrationRoundTripsThroughDataProtectionAndNeverLiesInClear) {
    auto path = statePath();
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_NE(path->find("Fenn Companion"), std::string::npos) << *path;
    EXPECT_TRUE(path->ends_with("registration.bin")) << *path;

    // SetUp removed any saved registration, so this load has to succeed with an empty optional:
    // nothing saved is an answer, not an error.
    auto none = load();
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_FALSE(*none);

    ASSERT_TRUE(save(sample()));
    auto loaded = load();
    ASSERT_TRUE(loaded) << loaded.error().text();
    ASSERT_TRUE(*loaded);
    EXPECT_EQ((*loaded)->HostToken, sample().HostToken);
    EXPECT_EQ((*loaded)->Username, "DEN\\ann");
    EXPECT_EQ((*loaded)->Port, 22);

    std::ifstream in(fs::path(*path), std::ios::binary);
    const std::string stored((std::istreambuf_iterator<char>(in)), {});
    in.close();
    EXPECT_FALSE(stored.empty());
    // The text searched for is a piece from the middle of the sample's token, so a copy that lost
    // only its ends would still be found.
    EXPECT_EQ(stored.find("secret-host-token"), std::string::npos);
    EXPECT_EQ(stored.find("Den PC"), std::string::npos);

    // Saving again replaces it whole.
    auto changed = sample();
    changed.Name = "Office PC";
    ASSERT_TRUE(save(changed));
    EXPECT_EQ((*load())->Name, "Office PC");

    ASSERT_TRUE(removeLocal());
    EXPECT_FALSE(*load());
    EXPECT_TRUE(removeLocal());  // nothing there: still fine
}

TEST_F(HostWindows, ADamagedRegistrationIsRefusedAndLeftInPlace) {
    ASSERT_TRUE(save(sample()));
    const std::string path = *statePath();
    std::string bytes;
    {
        std::ifstream in(fs::path(path), std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Makes sure there is a body to damage: the byte at half the length then lies well inside the
    // file, at index 20 or later.
    ASSERT_GT(bytes.size(), 40u);
    // XOR with a nonzero value changes the byte whatever it was, so the file differs by one byte
    // and keeps its length.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5A);
    {
        std::ofstream out(fs::path(path), std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    auto loaded = load();
    EXPECT_FALSE(loaded);
    EXPECT_TRUE(fs::exists(fs::path(path)));

    const std::vector<uint8_t> data = {1, 2, 3, 4, 5};
    auto sealed = crypt(data, true);
    ASSERT_TRUE(sealed) << sealed.error().text();
    EXPECT_NE(*sealed, data);
    auto opened = crypt(*sealed, false);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, data);
    std::vector<uint8_t> noise(64, 0x42);
    EXPECT_FALSE(crypt(noise, false));
}

TEST_F(HostWindows, TheSignInEntryIsTheRunKeyValueWithTheExactCommandLine) {
    struct Case {
        std::string program;
        std::wstring value;
    };
    for (const auto& c : std::vector<Case>{
             {"C:\\Fenn\\fenn-companion.exe", L"C:\\Fenn\\fenn-companion.exe --background"},
             {"C:\\Program Files\\Fenn\\fenn-companion.exe", L"\"C:\\Program Files\\Fenn\\fenn-companion.exe\" --background"},
         }) {
        ASSERT_TRUE(setStartup(true, c.program));
        // Compares an optional with a string, so a missing value fails here as well. Of the two
        // programs, only the path with a space is expected in quotes.
        EXPECT_EQ(runValue(L"Fenn"), c.value);
        EXPECT_TRUE(startupEnabled());
    }
    // Writing the option removes the older entry name.
    setRunValue(L"Fenn Companion", L"C:\\old.exe --background");
    ASSERT_TRUE(setStartup(true, "C:\\Fenn\\fenn-companion.exe"));
    EXPECT_FALSE(runValue(L"Fenn Companion"));

    ASSERT_TRUE(setStartup(false, "C:\\Fenn\\fenn-companion.exe"));
    EXPECT_FALSE(runValue(L"Fenn"));
    EXPECT_FALSE(startupEnabled());
    // The older name alone still counts as on.
    setRunValue(L"Fenn Companion", L"C:\\old.exe --background");
    EXPECT_TRUE(startupEnabled());
    // Turning the option off has to clear the older name too, or startupEnabled would still answer
    // true.
    ASSERT_TRUE(setStartup(false, "C:\\Fenn\\fenn-companion.exe"));
    EXPECT_FALSE(runValue(L"Fenn Companion"));
    EXPECT_FALSE(startupEnabled());
}

TEST_F(HostWindows, TheSetUpFieldsStartWithTheHostAndTheAccountInDomainForm) {
    EXPECT_FALSE(hostName().empty());
    const std::string account = accountName();
    EXPECT_NE(account.find('\\'), std::string::npos) << account;
}

}  // namespace
}  // namespace fenn::host
