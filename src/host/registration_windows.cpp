// The saved registration on Windows: a CryptProtectData blob for the
// current user in "Fenn Companion" under the local application-data
// folder, replaced in one step by a write-through rename.
#include "host/registration.hpp"

#include <windows.h>
#include <bcrypt.h>
#include <dpapi.h>
#include <shlobj.h>

#include <algorithm>
#include <array>
#include <string>
#include <system_error>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/random.hpp"
#include "core/text_windows.hpp"

namespace fenn::host {

namespace {

constexpr std::wstring_view kDirectory = L"Fenn Companion";
constexpr std::wstring_view kFile = L"registration.bin";
constexpr std::wstring_view kTempPrefix = L".registration-";
// Deeper than any real path; stops a runaway walk up the parents.
constexpr int kMaxDepth = 128;

// ---- text and errors -------------------------------------------------------

std::error_code windowsCode(DWORD code) { return {static_cast<int>(code), std::system_category()}; }

// A path as an error text shows it. The system allows lone surrogates in
// names; they are shown as U+FFFD rather than losing the whole path.
std::string pathText(std::wstring_view path) {
    if (auto text = narrow(path)) return std::move(*text);
    std::wstring shown(path);
    for (size_t i = 0; i < shown.size(); ++i) {
        if (IS_HIGH_SURROGATE(shown[i]) && i + 1 < shown.size() && IS_LOW_SURROGATE(shown[i + 1])) {
            ++i;
        } else if (IS_HIGH_SURROGATE(shown[i]) || IS_LOW_SURROGATE(shown[i])) {
            shown[i] = 0xFFFD;
        }
    }
    return narrow(shown).value_or(std::string());
}

// A platform failure with the operation and path named in its text.
Error pathError(DWORD code, std::string_view what, std::wstring_view path) {
    return windowsError(code, what, pathText(path));
}

Error damaged(DWORD code) {
    return Error::fromCode(windowsCode(code), "The saved connection is damaged or was protected for another account");
}

Error invalid() { return Error(std::string(kInvalidSavedConnection)); }

// ---- owned resources -------------------------------------------------------

class File {
public:
    explicit File(HANDLE h) : h_(h) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { close(); }
    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != INVALID_HANDLE_VALUE; }
    // The error of CloseHandle; the handle is gone either way.
    DWORD close() {
        if (h_ == INVALID_HANDLE_VALUE) return ERROR_SUCCESS;
        const BOOL ok = CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
        return ok ? ERROR_SUCCESS : GetLastError();
    }

private:
    HANDLE h_;
};

// Overwrites a buffer with zeros when the scope ends, whichever way.
template <class Buffer>
struct Wipe {
    Buffer& buffer;
    ~Wipe() {
        if (!buffer.empty()) SecureZeroMemory(buffer.data(), buffer.size() * sizeof(buffer[0]));
    }
};
template <class Buffer>
Wipe(Buffer&) -> Wipe<Buffer>;

// The operating system's output buffer of the data-protection calls,
// released (and wiped first when it holds a secret) on every way out.
struct SystemBlob {
    DATA_BLOB blob{};
    bool secret = false;
    SystemBlob() = default;
    SystemBlob(const SystemBlob&) = delete;
    SystemBlob& operator=(const SystemBlob&) = delete;
    ~SystemBlob() {
        if (blob.pbData == nullptr) return;
        if (secret) SecureZeroMemory(blob.pbData, blob.cbData);
        LocalFree(blob.pbData);
    }
};

// ---- the directory ---------------------------------------------------------

Result<std::wstring> localAppData() {
    PWSTR raw = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &raw);
    std::wstring path;
    if (SUCCEEDED(hr) && raw != nullptr) path = raw;
    CoTaskMemFree(raw);
    if (FAILED(hr)) {
        const auto code = static_cast<DWORD>(hr);
        return fail(Error::fromCode(windowsCode(code),
                                    "Could not find the local application data folder: " + windowsMessage(code)));
    }
    if (path.empty())
        return fail(Error::fromCode(windowsCode(ERROR_PATH_NOT_FOUND),
                                    "Could not find the local application data folder: " +
                                        windowsMessage(ERROR_PATH_NOT_FOUND)));
    return path;
}

// Creates `path` and its missing parents; an existing one is left as it is.
Status makeDirectories(const std::wstring& path, int depth = 0) {
    if (CreateDirectoryW(path.c_str(), nullptr)) return {};
    DWORD err = GetLastError();
    if (err == ERROR_PATH_NOT_FOUND && depth < kMaxDepth) {
        const size_t slash = path.find_last_of(L"\\/");
        if (slash != std::wstring::npos && slash > 0) {
            if (auto ok = makeDirectories(path.substr(0, slash), depth + 1); !ok) return ok;
            if (CreateDirectoryW(path.c_str(), nullptr)) return {};
            err = GetLastError();
        }
    }
    if (err != ERROR_ALREADY_EXISTS) return fail(pathError(err, "Could not create the directory", path));
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return fail(pathError(GetLastError(), "Could not open the directory", path));
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return fail(pathError(ERROR_DIRECTORY, "Could not open the directory", path));
    return {};
}

Result<std::wstring> directory() {
    auto base = localAppData();
    if (!base) return base;
    std::wstring dir = std::move(*base);
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    dir += kDirectory;
    if (auto ok = makeDirectories(dir); !ok) return fail(std::move(ok.error()));
    return dir;
}

Result<std::wstring> filePath() {
    auto dir = directory();
    if (!dir) return dir;
    return std::move(*dir) + L"\\" + std::wstring(kFile);
}

// ---- writing ---------------------------------------------------------------

// Sixteen hex digits from the system's random source.
Result<std::wstring> randomSuffix() {
    std::array<uint8_t, 8> bytes{};
    if (auto drawn = randomBytes(bytes.data(), bytes.size()); !drawn) return fail(std::move(drawn.error()));
    const std::string hex = hexEncode(bytes);
    return std::wstring(hex.begin(), hex.end());
}

Status writeAll(HANDLE file, std::span<const uint8_t> bytes, std::wstring_view path) {
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data(), chunk, &written, nullptr))
            return fail(pathError(GetLastError(), "Could not write", path));
        if (written == 0) return fail(pathError(ERROR_WRITE_FAULT, "Could not write", path));
        bytes = bytes.subspan(written);
    }
    return {};
}

// Replaces `dir`\registration.bin in one step: a new temporary file made
// exclusively, written, flushed, closed and renamed onto the name with
// write-through. The temporary file never outlives a failure, and a failure
// before the rename leaves an earlier file untouched.
Status replaceFile(const std::wstring& dir, std::span<const uint8_t> bytes) {
    auto suffix = randomSuffix();
    if (!suffix) return fail(std::move(suffix.error()));
    const std::wstring temp = dir + L"\\" + std::wstring(kTempPrefix) + *suffix;
    const std::wstring target = dir + L"\\" + std::wstring(kFile);

    // Declared before the file so the handle is closed before the delete.
    struct Cleanup {
        const std::wstring& path;
        bool armed = false;
        ~Cleanup() {
            if (armed) DeleteFileW(path.c_str());
        }
    } cleanup{temp};

    File file(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return fail(pathError(GetLastError(), "Could not create", temp));
    cleanup.armed = true;

    if (auto ok = writeAll(file.get(), bytes, temp); !ok) return ok;
    if (!FlushFileBuffers(file.get())) return fail(pathError(GetLastError(), "Could not flush", temp));
    if (const DWORD err = file.close(); err != ERROR_SUCCESS) return fail(pathError(err, "Could not close", temp));
    if (!MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return fail(pathError(GetLastError(), "Could not replace", target));
    cleanup.armed = false;
    return {};
}

// ---- reading ---------------------------------------------------------------

// Reads until end of file or until `limit` bytes are in hand.
Result<std::string> readAtMost(HANDLE file, size_t limit, std::wstring_view path) {
    std::string out(limit, '\0');
    size_t have = 0;
    while (have < limit) {
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min<size_t>(limit - have, 1u << 30));
        if (!ReadFile(file, out.data() + have, want, &got, nullptr))
            return fail(pathError(GetLastError(), "Could not read", path));
        if (got == 0) break;
        have += got;
    }
    out.resize(have);
    return out;
}

}  // namespace

Result<std::string> statePath() {
    auto path = filePath();
    if (!path) return fail(std::move(path.error()));
    // A path with a lone surrogate has no UTF-8 form that names the file.
    auto text = narrow(*path);
    if (!text)
        return fail(Error::fromCode(windowsCode(ERROR_NO_UNICODE_TRANSLATION),
                                    "Could not find the local application data folder: " +
                                        windowsMessage(ERROR_NO_UNICODE_TRANSLATION)));
    return std::move(*text);
}

Result<std::vector<uint8_t>> crypt(std::span<const uint8_t> data, bool protect) {
    if (data.empty() || data.size() > kMaxSavedBytes) return fail(invalid());
    DATA_BLOB in{static_cast<DWORD>(data.size()), const_cast<BYTE*>(data.data())};
    SystemBlob out;
    out.secret = !protect;
    // No description, no extra entropy, no prompt, never a dialog: bound to
    // the current user, not the machine.
    const BOOL ok = protect ? CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                                               &out.blob)
                            : CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                                                 &out.blob);
    if (!ok) {
        const DWORD err = GetLastError();
        if (protect) return fail(Error::fromCode(windowsCode(err), "The saved connection could not be protected"));
        return fail(damaged(err));
    }
    return std::vector<uint8_t>(out.blob.pbData, out.blob.pbData + out.blob.cbData);
}

Status save(const remote::Settings& settings) {
    // Room for the worst case up front (every byte escaped as \u00XX), so
    // the plaintext is never reallocated and no stray copy is left behind.
    json::Writer w;
    size_t room = 256;
    for (const std::string* s : {&settings.Service, &settings.DeviceID, &settings.HostToken, &settings.Name,
                                 &settings.Username, &settings.Fingerprint})
        room += 6 * s->size();
    w.out.reserve(room);
    Wipe wipe{w.out};
    json::encodeValue(w, settings);

    const auto* plain = reinterpret_cast<const uint8_t*>(w.out.data());
    auto blob = crypt({plain, w.out.size()}, true);
    if (!blob) return fail(std::move(blob.error()));
    // A blob that load would refuse must not replace a good file.
    if (blob->size() > kMaxSavedBytes) return fail(invalid());

    auto dir = directory();
    if (!dir) return fail(std::move(dir.error()));
    return replaceFile(*dir, *blob);
}

Result<std::optional<remote::Settings>> load() {
    auto path = filePath();
    if (!path) return fail(std::move(path.error()));
    // Sharing delete too: a save elsewhere may replace the file meanwhile.
    File file(CreateFileW(path->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        const DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND) return std::optional<remote::Settings>();
        return fail(pathError(err, "Could not open", *path));
    }
    if (GetFileType(file.get()) != FILE_TYPE_DISK) return fail(invalid());
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size)) return fail(pathError(GetLastError(), "Could not read", *path));
    if (size.QuadPart > static_cast<LONGLONG>(kMaxSavedBytes)) return fail(invalid());

    auto bytes = readAtMost(file.get(), kMaxSavedBytes + 1, *path);
    if (!bytes) return fail(std::move(bytes.error()));
    // crypt refuses both an empty file and one that grew past the limit.
    auto plain = crypt({reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()}, false);
    if (!plain) return fail(std::move(plain.error()));
    Wipe wipe{*plain};

    remote::Settings settings;
    const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
    if (auto ok = json::decode(text, settings); !ok) {
        Wipe token{settings.HostToken};
        return fail(std::move(ok.error()));
    }
    return std::optional<remote::Settings>(std::move(settings));
}

Status removeLocal() {
    auto path = filePath();
    if (!path) return fail(std::move(path.error()));
    if (!DeleteFileW(path->c_str())) {
        const DWORD err = GetLastError();
        if (err != ERROR_FILE_NOT_FOUND) return fail(pathError(err, "Could not delete", *path));
    }
    return {};
}

}  // namespace fenn::host
