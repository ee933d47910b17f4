#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

#include "host/identity.hpp"
#include "core/text_windows.hpp"

namespace fenn::host {

namespace {

// A DNS host name is at most 255 characters; the NetBIOS name far less.
constexpr DWORD kMaxHostUnits = 256;
// Room for the TOKEN_USER record and the longest SID there is.
constexpr DWORD kMaxTokenUserBytes = sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE;
// Account and domain names (a domain may be a DNS name) are far shorter.
constexpr DWORD kMaxNameUnits = 1024;
// The names can change between the sized call and the filling one.
constexpr int kLookupAttempts = 3;

class Token {
public:
    Token() = default;
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() {
        if (h_ != nullptr) CloseHandle(h_);
    }
    HANDLE* out() { return &h_; }
    HANDLE get() const { return h_; }

private:
    HANDLE h_ = nullptr;
};

std::string dnsHostName() {
    DWORD size = 0;
    if (GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size) || GetLastError() != ERROR_MORE_DATA) return "";
    // `size` counts the terminating NUL here.
    if (size == 0 || size > kMaxHostUnits + 1) return "";
    std::wstring name(size, L'\0');
    DWORD got = size;
    if (!GetComputerNameExW(ComputerNameDnsHostname, name.data(), &got) || got >= size) return "";
    name.resize(got);
    return narrow(name).value_or(std::string());
}

std::string netBiosName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD got = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(name, &got) || got > MAX_COMPUTERNAME_LENGTH) return "";
    return narrow({name, got}).value_or(std::string());
}

}  // namespace

std::string hostName() {
    std::string name = dnsHostName();
    if (name.empty()) name = netBiosName();
    return name;
}

std::string accountName() {
    Token token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.out())) return "";

    DWORD size = 0;
    if (GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size) || GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return "";
    if (size < sizeof(TOKEN_USER) || size > kMaxTokenUserBytes) return "";
    alignas(TOKEN_USER) std::byte storage[kMaxTokenUserBytes];
    DWORD got = 0;
    if (!GetTokenInformation(token.get(), TokenUser, storage, size, &got)) return "";
    const PSID sid = reinterpret_cast<const TOKEN_USER*>(storage)->User.Sid;
    if (sid == nullptr || !IsValidSid(sid)) return "";

    for (int attempt = 0; attempt < kLookupAttempts; ++attempt) {
        DWORD nameUnits = 0;
        DWORD domainUnits = 0;
        SID_NAME_USE use{};
        if (LookupAccountSidW(nullptr, sid, nullptr, &nameUnits, nullptr, &domainUnits, &use) ||
            GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            return "";
        // Both counts include the terminating NUL here.
        if (nameUnits < 2 || nameUnits > kMaxNameUnits || domainUnits > kMaxNameUnits) return "";
        std::vector<wchar_t> name(nameUnits, L'\0');
        std::vector<wchar_t> domain(domainUnits + 1, L'\0');
        DWORD nameGot = nameUnits;
        DWORD domainGot = domainUnits + 1;
        if (!LookupAccountSidW(nullptr, sid, name.data(), &nameGot, domain.data(), &domainGot, &use)) {
            if (GetLastError() == ERROR_INSUFFICIENT_BUFFER) continue;  // renamed meanwhile
            return "";
        }
        // On success the counts leave the NUL out.
        if (nameGot == 0 || nameGot >= name.size() || domainGot >= domain.size()) return "";
        std::wstring account(domain.data(), domainGot);
        account += L'\\';
        account.append(name.data(), nameGot);
        return narrow(account).value_or(std::string());
    }
    return "";
}

}  // namespace fenn::host
