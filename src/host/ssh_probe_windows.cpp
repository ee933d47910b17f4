// Runs ssh-keyscan.exe from the system directory's OpenSSH folder as a
// hidden process without a console, hands it only its standard handles,
// and keeps a bounded amount of its standard output. The whole run has a
// fixed time limit; past it the process is terminated and waited for.
#include <windows.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "host/ssh_probe.hpp"
#include "core/text_windows.hpp"

namespace fenn::host {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kTimeLimit = std::chrono::seconds(8);
// A key line is about a hundred bytes; anything past this is not read into
// memory (it is drained so the tool does not stall on a full pipe).
constexpr size_t kMaxOutput = 64 * 1024;
// Anonymous pipes cannot be waited on: how often to look for output.
constexpr DWORD kPollMillis = 5;
// The longest path Windows has, in UTF-16 units.
constexpr UINT kMaxPathUnits = 32768;
constexpr wchar_t kToolUnderSystem[] = L"\\OpenSSH\\ssh-keyscan.exe";

// ---- errors ----------------------------------------------------------------

Error setupError() { return Error(std::string(kOpenSSHSetupWindows)); }

// ---- the process -----------------------------------------------------------

class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() { close(); }
    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    void close() {
        if (h_ != nullptr) CloseHandle(h_);
        h_ = nullptr;
    }

private:
    HANDLE h_ = nullptr;
};

// A started tool that is terminated and waited for unless it was waited
// for already.
class Child {
public:
    explicit Child(HANDLE process) : process_(process) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (process_ != nullptr) kill();
    }

    // Waits until the tool exits or `deadline` passes; its exit code, or
    // nothing when the limit passed.
    std::optional<DWORD> wait(Clock::time_point deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const DWORD millis = left <= 0 ? 0 : static_cast<DWORD>(left);
        if (WaitForSingleObject(process_, millis) != WAIT_OBJECT_0) return std::nullopt;
        DWORD code = 0;
        if (!GetExitCodeProcess(process_, &code)) return std::nullopt;
        CloseHandle(process_);
        process_ = nullptr;
        return code;
    }

    void kill() {
        TerminateProcess(process_, 1);
        WaitForSingleObject(process_, INFINITE);
        CloseHandle(process_);
        process_ = nullptr;
    }

private:
    HANDLE process_;
};

// The handles a child may inherit, and nothing else the process holds.
class InheritList {
public:
    InheritList(const InheritList&) = delete;
    InheritList& operator=(const InheritList&) = delete;
    InheritList() = default;
    ~InheritList() {
        if (ready_) DeleteProcThreadAttributeList(list());
    }

    bool set(std::vector<HANDLE> handles) {
        handles_ = std::move(handles);
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        if (size == 0) return false;
        storage_.assign(size, 0);
        if (!InitializeProcThreadAttributeList(list(), 1, 0, &size)) return false;
        ready_ = true;
        return UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                         handles_.size() * sizeof(HANDLE), nullptr, nullptr) != FALSE;
    }

    LPPROC_THREAD_ATTRIBUTE_LIST list() {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    }

private:
    std::vector<HANDLE> handles_;  // must outlive the list
    std::vector<unsigned char> storage_;
    bool ready_ = false;
};

// One command-line argument as the C runtime's parser reads it back.
std::wstring quoteArgument(std::wstring_view arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes double only before a quote, which gets its own.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        out += c;
        backslashes = 0;
    }
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

// The tool's standard output when it exits with status 0 within the limit.
std::optional<std::string> run(const std::wstring& tool, const std::vector<std::wstring>& args) {
    const auto deadline = Clock::now() + kTimeLimit;

    // The program name is read up to the closing quote with no escapes, so
    // a path holding a quote cannot be passed (nor exist).
    if (tool.empty() || tool.find(L'"') != std::wstring::npos) return std::nullopt;
    std::wstring commandLine = L"\"" + tool + L"\"";
    for (const auto& a : args) commandLine += L" " + quoteArgument(a);

    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE r = nullptr;
    HANDLE w = nullptr;
    if (!CreatePipe(&r, &w, &inheritable, 0)) return std::nullopt;
    OwnedHandle readEnd(r);
    OwnedHandle writeEnd(w);
    if (!SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0)) return std::nullopt;
    // Standard input and standard error go nowhere.
    OwnedHandle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &inheritable, OPEN_EXISTING, 0, nullptr));
    if (!nul) return std::nullopt;

    InheritList inherit;
    if (!inherit.set({writeEnd.get(), nul.get()})) return std::nullopt;

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof(si);
    si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = nul.get();
    si.StartupInfo.hStdOutput = writeEnd.get();
    si.StartupInfo.hStdError = nul.get();
    si.lpAttributeList = inherit.list();

    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(tool.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi))
        return std::nullopt;
    CloseHandle(pi.hThread);
    Child child(pi.hProcess);
    // Only the tool holds the write end now: its exit ends the output.
    writeEnd.close();
    nul.close();

    std::string out;
    std::array<char, 16 * 1024> buf;
    for (;;) {
        if (Clock::now() >= deadline) return std::nullopt;
        DWORD available = 0;
        if (!PeekNamedPipe(readEnd.get(), nullptr, 0, nullptr, &available, nullptr)) {
            if (GetLastError() == ERROR_BROKEN_PIPE) break;
            return std::nullopt;
        }
        if (available == 0) {
            Sleep(kPollMillis);
            continue;
        }
        DWORD got = 0;
        const DWORD want = std::min<DWORD>(available, static_cast<DWORD>(buf.size()));
        if (!ReadFile(readEnd.get(), buf.data(), want, &got, nullptr)) {
            if (GetLastError() == ERROR_BROKEN_PIPE) break;
            return std::nullopt;
        }
        const size_t keep = std::min(static_cast<size_t>(got), kMaxOutput - out.size());
        out.append(buf.data(), keep);
    }

    const auto code = child.wait(deadline);
    if (!code || *code != 0) return std::nullopt;
    return out;
}

Result<std::string> probe(const std::wstring& tool, uint16_t port) {
    const auto out = run(tool, {L"-T", L"3", L"-t", L"ed25519", L"-p", std::to_wstring(port), L"127.0.0.1"});
    if (!out) return fail(setupError());
    return fingerprintFromScan(*out, port);
}

}  // namespace

Result<std::string> fingerprint(uint16_t port) {
    std::vector<wchar_t> dir(MAX_PATH);
    for (;;) {
        const UINT n = GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
        if (n == 0) {
            const DWORD err = GetLastError();
            return fail(Error::fromCode(std::error_code(static_cast<int>(err), std::system_category()),
                                        windowsMessage(err)));
        }
        if (n < dir.size()) return probe(std::wstring(dir.data(), n) + kToolUnderSystem, port);
        // Too small: n is the size needed, NUL included.
        if (n > kMaxPathUnits) {
            return fail(Error::fromCode(std::error_code(ERROR_INSUFFICIENT_BUFFER, std::system_category()),
                                        windowsMessage(ERROR_INSUFFICIENT_BUFFER)));
        }
        dir.resize(n);
    }
}

Result<std::string> fingerprint(const std::string& toolPath, uint16_t port) {
    const auto tool = wide(toolPath);
    if (!tool) return fail(setupError());
    return probe(*tool, port);
}

}  // namespace fenn::host
