// Windows mechanics of the store. A root is a directory handle, and every
// name is resolved beneath it one component at a time: each component is
// opened with NtCreateFile relative to the handle of the directory before
// it, as the reparse point itself, and refused if it is one. So no symbolic
// link, junction, mount point or other reparse point is ever passed through,
// and ".." can never climb above the root. The worker lock is a byte-range
// lock on the lock file.
#include <windows.h>
#include <winternl.h>
#include <shlobj.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <system_error>

#include "core/text_windows.hpp"
#include "transfers/store.hpp"
#include "transfers/store_testing.hpp"

namespace fenn::transfers {

namespace testing {
std::function<void()> betweenRegularSteps;
}

namespace {

// ---- the few ntdll entry points ---------------------------------------------

struct NtApi {
    decltype(&::NtCreateFile) createFile = nullptr;
    decltype(&::NtSetInformationFile) setInformationFile = nullptr;
    decltype(&::RtlNtStatusToDosError) statusToDosError = nullptr;
};

template <class F>
F lookup(HMODULE module, const char* name) {
    // Through the generic function pointer type, which any function pointer
    // converts to and from without a cast warning.
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

const NtApi& nt() {
    static const NtApi api = [] {
        NtApi a;
        // ntdll is mapped into every process before its first instruction
        // runs, so this never loads anything.
        if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
            a.createFile = lookup<decltype(a.createFile)>(ntdll, "NtCreateFile");
            a.setInformationFile = lookup<decltype(a.setInformationFile)>(ntdll, "NtSetInformationFile");
            a.statusToDosError = lookup<decltype(a.statusToDosError)>(ntdll, "RtlNtStatusToDosError");
        }
        return a;
    }();
    return api;
}

// Absent from the MinGW headers for _WIN32_WINNT 0x0A00, though present
// since Windows 10 1607.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
// Likewise the native class of a rename with flags.
constexpr auto kFileRenameInformationEx = static_cast<FILE_INFORMATION_CLASS>(65);

// ---- text and errors ----------------------------------------------------------

std::unexpected<Error> failLast() { return failWindows(GetLastError()); }

DWORD dosError(NTSTATUS status) {
    const auto toDos = nt().statusToDosError;
    return toDos != nullptr ? toDos(status) : ERROR_GEN_FAILURE;
}

std::unexpected<Error> failStatus(NTSTATUS status) { return failWindows(dosError(status)); }

// A refused escape: the error the Linux store gives for one.
std::unexpected<Error> failEscape() { return failErrno(EXDEV); }

std::unexpected<Error> failNotSupported() {
    return fail(Error::fromCode(std::make_error_code(std::errc::operation_not_supported), "Operation not supported"));
}

// ---- handles -------------------------------------------------------------------

HANDLE toHandle(NativeHandle h) { return reinterpret_cast<HANDLE>(h); }

// An owned handle inside this file, released into a File or a Root.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            h_ = std::exchange(other.h_, nullptr);
        }
        return *this;
    }
    ~Handle() { reset(); }

    HANDLE get() const { return h_; }
    NativeHandle release() { return reinterpret_cast<NativeHandle>(std::exchange(h_, nullptr)); }
    void reset() {
        if (h_ != nullptr) CloseHandle(std::exchange(h_, nullptr));
    }

private:
    HANDLE h_ = nullptr;
};

// Shared every way, as POSIX files are: a reader never blocks a rename or
// removal of the name it reads, and the worker's files stay usable by the
// phone's SSH session while the worker holds them.
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Enough to pass through a directory and take its status.
constexpr ACCESS_MASK kWalkAccess = FILE_TRAVERSE;
// A root: names resolve beneath it and it can be listed.
constexpr ACCESS_MASK kRootAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE;

struct OpenHow {
    ACCESS_MASK access = 0;
    ULONG disposition = FILE_OPEN;
    ULONG options = 0;
    ULONG attributes = 0;
};

// Opens `name` (one component, or empty for `dir` itself) relative to the
// directory handle `dir`. The reparse point itself is opened, never what it
// points to. Names are compared without regard to case, as everywhere on
// Windows; a directory marked case-sensitive keeps its own rule.
Result<Handle> ntOpen(HANDLE dir, std::wstring_view name, const OpenHow& how) {
    const auto create = nt().createFile;
    if (create == nullptr) return failWindows(ERROR_PROC_NOT_FOUND);
    if (name.size() > 0x7FFF) return failErrno(ENAMETOOLONG);
    UNICODE_STRING text;
    text.Buffer = const_cast<PWSTR>(name.data());
    text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, dir, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE h = nullptr;
    const NTSTATUS status =
        create(&h, how.access | FILE_READ_ATTRIBUTES | SYNCHRONIZE, &attributes, &io, nullptr,
               how.attributes != 0 ? how.attributes : FILE_ATTRIBUTE_NORMAL, kShareAll, how.disposition,
               how.options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
    if (!NT_SUCCESS(status)) return failStatus(status);
    return Handle(h);
}

Result<DWORD> attributesOf(HANDLE h, DWORD* tag = nullptr) {
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) return failLast();
    if (tag != nullptr) *tag = info.ReparseTag;
    return info.FileAttributes;
}

// ntOpen for a component that must be passed through or opened as what it
// is: a reparse point is refused, as the Linux store refuses a link that
// leads outside. Whether this one would have stayed inside is not asked.
Result<Handle> openNoReparse(HANDLE dir, std::wstring_view name, const OpenHow& how) {
    auto h = ntOpen(dir, name, how);
    if (!h) return fail(std::move(h.error()));
    auto attributes = attributesOf(h->get());
    if (!attributes) return fail(std::move(attributes.error()));
    if (*attributes & FILE_ATTRIBUTE_REPARSE_POINT) return failEscape();
    return h;
}

// ---- names ---------------------------------------------------------------------

// A name with a NUL would be cut short where the system reads it, so the
// name checked would not be the name opened.
bool cutShort(std::string_view name) { return name.find('\0') != std::string_view::npos; }

// Both slashes separate components on Windows; a name that holds a
// backslash is taken apart at it, never handed to the system whole.
constexpr std::string_view kSeparators = "/\\";

bool isSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

// "C:", "C:/x" and "//server/share" are places of their own, never below a root.
bool isAbsolute(std::string_view name) {
    if (name.empty()) return false;
    if (name[0] == '/' || name[0] == '\\') return true;
    return name.size() >= 2 && name[1] == ':' &&
           ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

// A ":" would name a stream of the file rather than the file.
bool namesStream(std::wstring_view component) { return component.find(L':') != std::wstring_view::npos; }

// The components of a relative name, as the walk takes them ("", "." and
// ".." included).
Result<std::vector<std::wstring>> components(std::string_view name) {
    if (cutShort(name)) return failErrno(EINVAL);
    if (name.empty()) return failErrno(ENOENT);
    if (isAbsolute(name)) return failEscape();
    auto text = wide(name);
    if (!text) return failErrno(EINVAL);
    std::vector<std::wstring> out;
    size_t i = 0;
    for (;;) {
        size_t j = i;
        while (j < text->size() && !isSeparator((*text)[j])) ++j;
        out.emplace_back(text->substr(i, j - i));
        if (namesStream(out.back())) return failErrno(EINVAL);
        if (j == text->size()) break;
        i = j + 1;
    }
    return out;
}

// Opens `name` beneath `root`: every directory on the way is opened without
// following a reparse point and refused if it is one, ".." goes back to the
// directory the walk came from and fails above the root, and the last
// component is opened as `how` says, also refused if it is a reparse point.
// A name that ends in "", "." or ".." opens the directory reached.
Result<Handle> openBeneath(HANDLE root, std::string_view name, const OpenHow& how) {
    auto parts = components(name);
    if (!parts) return fail(std::move(parts.error()));
    std::vector<Handle> stack;
    auto current = [&] { return stack.empty() ? root : stack.back().get(); };
    for (size_t i = 0; i < parts->size(); ++i) {
        const std::wstring& part = (*parts)[i];
        const bool last = i + 1 == parts->size();
        if (part == L"..") {
            if (stack.empty()) return failEscape();
            stack.pop_back();
        } else if (!part.empty() && part != L".") {
            if (last) return openNoReparse(current(), part, how);
            auto next = openNoReparse(current(), part, OpenHow{kWalkAccess, FILE_OPEN, FILE_DIRECTORY_FILE});
            if (!next) return fail(std::move(next.error()));
            stack.push_back(std::move(*next));
            continue;
        }
        // The directory itself: the root, or one already checked on the way.
        if (last) return ntOpen(current(), L"", how);
    }
    return failErrno(ENOENT);
}

// The directory of `name` (opened beneath the root) and its last component,
// for operations that act on a name within a directory.
struct Parent {
    Handle owned;
    HANDLE dir = nullptr;
    std::wstring last;
    bool self = false;  // the name was the directory itself (".")
};

Result<Parent> parentOf(HANDLE root, std::string_view name) {
    if (cutShort(name)) return failErrno(EINVAL);
    const size_t slash = name.find_last_of(kSeparators);
    const std::string_view lastPart = slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (lastPart.empty()) return failErrno(ENOENT);
    if (lastPart == "..") return failEscape();
    auto last = wide(lastPart);
    if (!last) return failErrno(EINVAL);
    if (namesStream(*last)) return failErrno(EINVAL);
    Parent p;
    p.dir = root;
    if (slash != std::string_view::npos) {
        const std::string_view dirPart = name.substr(0, slash);
        if (dirPart.empty()) return failEscape();
        auto dir = openBeneath(root, dirPart, OpenHow{kWalkAccess, FILE_OPEN, FILE_DIRECTORY_FILE});
        if (!dir) return fail(std::move(dir.error()));
        p.owned = std::move(*dir);
        p.dir = p.owned.get();
    }
    p.self = *last == L".";
    p.last = std::move(*last);
    return p;
}

// The last component of a parent-relative name, opened as the name itself.
Result<Handle> openLast(const Parent& p, const OpenHow& how) { return ntOpen(p.dir, p.self ? L"" : p.last, how); }

// ---- status --------------------------------------------------------------------

// 100-nanosecond ticks between 1601-01-01 and 1970-01-01.
constexpr int64_t kUnixEpochTicks = 116444736000000000;

int64_t unixNanos(int64_t ticks) {
    const int64_t t = ticks - kUnixEpochTicks;
    // Out-of-range times (the system allows up to the year 30828) saturate
    // rather than overflow.
    if (t > INT64_MAX / 100) return INT64_MAX;
    if (t < INT64_MIN / 100) return INT64_MIN;
    return t * 100;
}

int64_t unixSeconds(int64_t ticks) {
    const int64_t t = ticks - kUnixEpochTicks;
    int64_t s = t / 10000000;
    if (t % 10000000 < 0) --s;  // rounded down, also before 1970
    return s;
}

int64_t ticksOf(const FILETIME& t) {
    return static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

// Only a symbolic link counts as one; a junction, a mount point and every
// other reparse point is "other", as are devices.
FileType typeOf(DWORD attributes, DWORD tag) {
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return tag == IO_REPARSE_TAG_SYMLINK ? FileType::Symlink : FileType::Other;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileType::Directory;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return FileType::Other;
    return FileType::Regular;
}

Result<FileStatus> statusOf(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return failLast();
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return failLast();
    DWORD tag = 0;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        auto attributes = attributesOf(h, &tag);
        if (!attributes) return fail(std::move(attributes.error()));
    }
    FileStatus out;
    out.identity = {info.dwVolumeSerialNumber, (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    out.type = typeOf(info.dwFileAttributes, tag);
    out.size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    const int64_t written = ticksOf(info.ftLastWriteTime);
    out.modifiedSeconds = unixSeconds(written);
    out.modifiedNanos = unixNanos(written);
    // File systems without a change time (FAT) report 0: the last write is
    // the best there is.
    const int64_t changed = basic.ChangeTime.QuadPart != 0 ? basic.ChangeTime.QuadPart : written;
    out.changedNanos = unixNanos(changed);
    // Windows keeps no mode; this is what the read-only attribute means.
    uint32_t mode = out.type == FileType::Directory ? 0777 : 0666;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) mode &= ~uint32_t{0222};
    out.mode = mode;
    return out;
}

// A mode's one meaning on Windows: no owner write is the read-only attribute.
ULONG attributesFor(uint32_t mode) { return (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY; }

// ---- renames and removal by handle -------------------------------------------

// A buffer for one of the variable-length information records, aligned
// for its handle and size fields.
template <class Info>
struct NamedInfo {
    std::vector<uint64_t> storage;
    Info* info = nullptr;
    DWORD size = 0;

    explicit NamedInfo(std::wstring_view name) {
        const size_t bytes = name.size() * sizeof(wchar_t);
        const size_t total = sizeof(Info) + bytes;
        storage.assign(total / sizeof(uint64_t) + 1, 0);
        info = reinterpret_cast<Info*>(storage.data());
        size = static_cast<DWORD>(storage.size() * sizeof(uint64_t));
        info->FileNameLength = static_cast<DWORD>(bytes);
        std::memcpy(info->FileName, name.data(), bytes);
    }
};

// Errors of a system or file system that does not know an Ex class or one
// of its flags; the classic class is tried then.
bool unsupported(DWORD code) {
    return code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION ||
           code == ERROR_CALL_NOT_IMPLEMENTED || code == ERROR_INVALID_LEVEL;
}

// By NtSetInformationFile, whose name is taken relative to RootDirectory as
// it stands; SetFileInformationByHandle would first take it for a path
// relative to the process's current directory.
Status renameHandle(HANDLE file, HANDLE dir, std::wstring_view name, bool replace) {
    const auto setInformation = nt().setInformationFile;
    if (setInformation == nullptr) return failWindows(ERROR_PROC_NOT_FOUND);
    if (name.size() > 0x7FFF) return failErrno(ENAMETOOLONG);
    // The Win32 record has the Ex form's flags in its union; the layout is
    // the native one.
    NamedInfo<FILE_RENAME_INFO> r(name);
    r.info->RootDirectory = dir;
    IO_STATUS_BLOCK io{};
    if (replace) {
        // POSIX semantics: the replaced file leaves the name at once even
        // while a reader still has it open, as a rename does on Linux.
        r.info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
        const NTSTATUS status = setInformation(file, &io, r.info, r.size, kFileRenameInformationEx);
        if (NT_SUCCESS(status)) return {};
        const DWORD e = dosError(status);
        if (!unsupported(e)) return failWindows(e);
        r.info->Flags = 0;
    }
    r.info->ReplaceIfExists = replace ? TRUE : FALSE;
    const NTSTATUS status = setInformation(file, &io, r.info, r.size, FileRenameInformation);
    if (!NT_SUCCESS(status)) return failStatus(status);
    return {};
}

Status deleteHandle(HANDLE file) {
    // POSIX semantics: the name is gone when this handle closes, even
    // while another handle is open, as an unlink is on Linux.
    FILE_DISPOSITION_INFO_EX ex{FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS};
    if (SetFileInformationByHandle(file, kFileDispositionInfoEx, &ex, sizeof ex)) return {};
    if (const DWORD e = GetLastError(); !unsupported(e)) return failWindows(e);
    FILE_DISPOSITION_INFO classic{TRUE};
    if (!SetFileInformationByHandle(file, FileDispositionInfo, &classic, sizeof classic)) return failLast();
    return {};
}

}  // namespace

// ---- File ----------------------------------------------------------------------

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

Status File::close() {
    if (handle_ < 0) return {};
    // The handle is gone whatever CloseHandle reports: never retried.
    if (!CloseHandle(toHandle(std::exchange(handle_, -1)))) return failLast();
    return {};
}

Result<FileStatus> File::status() const { return statusOf(toHandle(handle_)); }

Result<size_t> File::read(char* data, size_t size) {
    const DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(toHandle(handle_), data, want, &got, nullptr)) {
        const DWORD e = GetLastError();
        if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) return size_t{0};
        return failWindows(e);
    }
    return static_cast<size_t>(got);
}

Status File::writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
        DWORD wrote = 0;
        if (!WriteFile(toHandle(handle_), bytes.data(), want, &wrote, nullptr)) return failLast();
        if (wrote == 0) return failWindows(ERROR_WRITE_FAULT);
        bytes.remove_prefix(wrote);
    }
    return {};
}

Status File::sync() {
    if (!FlushFileBuffers(toHandle(handle_))) return failLast();
    return {};
}

// Windows has no way to start a file's write-back without waiting for it;
// the cache manager writes dirty pages out on its own, and sync() at the
// end waits for the rest. A hint only, so nothing is lost.
void File::startWriteback() {}

// ---- Root ----------------------------------------------------------------------

Result<Root> Root::open(const std::string& path) {
    if (cutShort(path)) return failErrno(EINVAL);
    auto text = wide(path);
    if (!text || text->empty()) return failErrno(text ? ENOENT : EINVAL);
    // The home's own path may pass through links: the user chose it.
    HANDLE raw = CreateFileW(text->c_str(), kRootAccess | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (raw == INVALID_HANDLE_VALUE) return failLast();
    Handle h(raw);
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.get(), &info)) return failLast();
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return failWindows(ERROR_DIRECTORY);
    return Root(h.release());
}

Result<File> Root::openRead(std::string_view name) const {
    auto h = openBeneath(toHandle(handle()), name, OpenHow{FILE_READ_DATA});
    if (!h) return fail(std::move(h.error()));
    return File(h->release());
}

Result<File> Root::openReadWrite(std::string_view name, uint32_t mode) const {
    auto h = openBeneath(toHandle(handle()), name,
                         OpenHow{FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA, FILE_OPEN_IF,
                                 FILE_NON_DIRECTORY_FILE, attributesFor(mode)});
    if (!h) return fail(std::move(h.error()));
    return File(h->release());
}

Result<File> Root::createExclusive(std::string_view name, uint32_t mode) const {
    auto h = openBeneath(
        toHandle(handle()), name,
        OpenHow{FILE_WRITE_DATA | FILE_APPEND_DATA, FILE_CREATE, FILE_NON_DIRECTORY_FILE, attributesFor(mode)});
    if (!h) return fail(std::move(h.error()));
    return File(h->release());
}

Status Root::makeDirectory(std::string_view name, uint32_t mode) const {
    auto p = parentOf(toHandle(handle()), name);
    if (!p) return fail(std::move(p.error()));
    if (p->self) return failWindows(ERROR_ALREADY_EXISTS);
    auto h =
        ntOpen(p->dir, p->last, OpenHow{FILE_LIST_DIRECTORY, FILE_CREATE, FILE_DIRECTORY_FILE, attributesFor(mode)});
    if (!h) return fail(std::move(h.error()));
    return {};
}

Result<FileStatus> Root::statNoFollow(std::string_view name) const {
    auto p = parentOf(toHandle(handle()), name);
    if (!p) return fail(std::move(p.error()));
    auto h = openLast(*p, OpenHow{});
    if (!h) return fail(std::move(h.error()));
    return statusOf(h->get());
}

Result<FileStatus> Root::stat(std::string_view name) const {
    auto h = openBeneath(toHandle(handle()), name, OpenHow{});
    if (!h) return fail(std::move(h.error()));
    return statusOf(h->get());
}

Status Root::chmod(std::string_view name, uint32_t mode) const {
    auto p = parentOf(toHandle(handle()), name);
    if (!p) return fail(std::move(p.error()));
    auto h = openLast(*p, OpenHow{FILE_WRITE_ATTRIBUTES});
    if (!h) return fail(std::move(h.error()));
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(h->get(), FileBasicInfo, &basic, sizeof basic)) return failLast();
    // Never on a link: as on Linux, a link's own mode is not changed.
    if (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return failNotSupported();
    constexpr DWORD kSettable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    DWORD wanted = basic.FileAttributes & kSettable;
    if (mode & 0200) {
        wanted &= ~DWORD{FILE_ATTRIBUTE_READONLY};
    } else {
        wanted |= FILE_ATTRIBUTE_READONLY;
    }
    if (wanted == (basic.FileAttributes & kSettable)) return {};
    FILE_BASIC_INFO change{};  // zero times: left as they are
    change.FileAttributes = wanted != 0 ? wanted : FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(h->get(), FileBasicInfo, &change, sizeof change)) return failLast();
    return {};
}

Status Root::rename(std::string_view from, std::string_view to) const {
    auto a = parentOf(toHandle(handle()), from);
    if (!a) return fail(std::move(a.error()));
    auto b = parentOf(toHandle(handle()), to);
    if (!b) return fail(std::move(b.error()));
    if (a->self || b->self) return failErrno(EINVAL);
    auto h = ntOpen(a->dir, a->last, OpenHow{DELETE});
    if (!h) return fail(std::move(h.error()));
    return renameHandle(h->get(), b->dir, b->last, true);
}

Status Root::renameNoReplace(std::string_view from, std::string_view to) const {
    auto a = parentOf(toHandle(handle()), from);
    if (!a) return fail(std::move(a.error()));
    auto b = parentOf(toHandle(handle()), to);
    if (!b) return fail(std::move(b.error()));
    if (a->self || b->self) return failErrno(EINVAL);
    auto h = ntOpen(a->dir, a->last, OpenHow{DELETE});
    if (!h) return fail(std::move(h.error()));
    return renameHandle(h->get(), b->dir, b->last, false);
}

Status Root::link(std::string_view existing, std::string_view newName) const {
    auto a = parentOf(toHandle(handle()), existing);
    if (!a) return fail(std::move(a.error()));
    auto b = parentOf(toHandle(handle()), newName);
    if (!b) return fail(std::move(b.error()));
    if (a->self || b->self) return failErrno(EINVAL);
    const auto setInformation = nt().setInformationFile;
    if (setInformation == nullptr) return failWindows(ERROR_PROC_NOT_FOUND);
    if (b->last.size() > 0x7FFF) return failErrno(ENAMETOOLONG);
    // The name itself is linked, never what a link there points to. Write
    // access to its attributes, as CreateHardLinkW asks: the new name
    // changes the file's link count.
    auto h = ntOpen(a->dir, a->last, OpenHow{FILE_WRITE_ATTRIBUTES});
    if (!h) return fail(std::move(h.error()));
    NamedInfo<FILE_LINK_INFORMATION> l(b->last);
    l.info->ReplaceIfExists = FALSE;
    l.info->RootDirectory = b->dir;
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = setInformation(h->get(), &io, l.info, l.size, FileLinkInformation);
    if (!NT_SUCCESS(status)) return failStatus(status);
    return {};
}

Status Root::remove(std::string_view name) const {
    auto p = parentOf(toHandle(handle()), name);
    if (!p) return fail(std::move(p.error()));
    if (p->self) return failErrno(EINVAL);
    // A link is removed itself, never its target.
    auto h = ntOpen(p->dir, p->last, OpenHow{DELETE});
    if (!h) return fail(std::move(h.error()));
    return deleteHandle(h->get());
}

Result<Root> Root::openRoot(std::string_view name) const {
    auto h = openBeneath(toHandle(handle()), name, OpenHow{kRootAccess, FILE_OPEN, FILE_DIRECTORY_FILE});
    if (!h) return fail(std::move(h.error()));
    return Root(h->release());
}

Result<std::vector<DirEntry>> Root::list(std::string_view name) const {
    auto h = openBeneath(toHandle(handle()), name, OpenHow{FILE_LIST_DIRECTORY, FILE_OPEN, FILE_DIRECTORY_FILE});
    if (!h) return fail(std::move(h.error()));
    std::vector<uint64_t> buffer(64 * 1024 / sizeof(uint64_t));
    const DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(uint64_t));
    std::vector<DirEntry> out;
    for (bool first = true;; first = false) {
        if (!GetFileInformationByHandleEx(h->get(), FileIdBothDirectoryInfo, buffer.data(), bytes)) {
            const DWORD e = GetLastError();
            // A directory without even "." and ".." (a volume's root) ends
            // before its first entry with "not found".
            if (e == ERROR_NO_MORE_FILES || (first && e == ERROR_FILE_NOT_FOUND)) return out;
            return failWindows(e);
        }
        const auto* base = reinterpret_cast<const unsigned char*>(buffer.data());
        size_t at = 0;
        for (;;) {
            const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(base + at);
            const std::wstring_view n(e->FileName, e->FileNameLength / sizeof(wchar_t));
            if (n != L"." && n != L"..") {
                // A name that is not valid UTF-16 (a lone surrogate) has no
                // UTF-8 form by which the worker could name it again; the
                // worker's own files never have one.
                if (auto text = narrow(n)) {
                    // The reparse tag travels in EaSize for a reparse point.
                    out.push_back({std::move(*text), typeOf(e->FileAttributes, e->EaSize)});
                }
            }
            if (e->NextEntryOffset == 0 || at + e->NextEntryOffset >= bytes) break;
            at += e->NextEntryOffset;
        }
    }
}

Status Root::syncDirectory(std::string_view name) const {
    // Flushing a directory takes a handle that may write it.
    auto h = openBeneath(toHandle(handle()), name,
                         OpenHow{FILE_LIST_DIRECTORY | FILE_ADD_FILE, FILE_OPEN, FILE_DIRECTORY_FILE});
    if (!h) return fail(std::move(h.error()));
    if (!FlushFileBuffers(h->get())) return failLast();
    return {};
}

// ---- the worker's directories and lock ------------------------------------------

Result<std::string> homeDirectory(const Config& config) {
    if (!config.Home.empty()) return config.Home;
    std::wstring value(512, L'\0');
    for (;;) {
        const DWORD n = GetEnvironmentVariableW(L"USERPROFILE", value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) break;
        if (n < value.size()) {
            value.resize(n);
            if (auto text = narrow(value)) return std::move(*text);
            break;
        }
        value.resize(n);
    }
    PWSTR raw = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, &raw);
    std::wstring path;
    if (SUCCEEDED(hr) && raw != nullptr) path = raw;
    CoTaskMemFree(raw);
    if (FAILED(hr)) {
        return fail(Error::fromCode(std::error_code(static_cast<int>(hr), std::system_category()),
                                    "%userprofile% is not defined"));
    }
    auto text = narrow(path);
    if (!text || text->empty()) return fail(Error("%userprofile% is not defined"));
    return std::move(*text);
}

Result<File> lockWorker(const Root& root) {
    const std::string name = std::string(kWorkerDirectory) + "/" + std::string(names::lock);
    auto file = root.openReadWrite(name, 0600);
    if (!file) return fail(std::move(file.error()));
    // A lock of the open handle: a second open of the file fails to lock
    // even inside this process. Its failure (ERROR_LOCK_VIOLATION) is
    // returned as the system reports it.
    OVERLAPPED at{};
    if (!LockFileEx(toHandle(file->handle()), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
        return failLast();
    return file;
}

Result<Root> openDirectory(const Root& root, std::string_view dir) {
    if (cutShort(dir)) return failErrno(EINVAL);
    auto start = ntOpen(toHandle(root.handle()), L"", OpenHow{kRootAccess, FILE_OPEN, FILE_DIRECTORY_FILE});
    if (!start) return fail(std::move(start.error()));
    Handle current = std::move(*start);
    if (dir == ".") return Root(current.release());
    size_t i = 0;
    while (i <= dir.size()) {
        size_t j = dir.find('/', i);
        if (j == std::string_view::npos) j = dir.size();
        const std::string_view elem = dir.substr(i, j - i);
        i = j + 1;
        if (elem.empty() || elem == "." || elem == ".." || elem.find_first_of("\\:") != std::string_view::npos)
            return fail(errNeedsReview);
        auto name = wide(elem);
        if (!name) return failErrno(EINVAL);
        auto named = ntOpen(current.get(), *name, OpenHow{});
        if (!named) return fail(std::move(named.error()));
        auto before = statusOf(named->get());
        if (!before) return fail(std::move(before.error()));
        if (before->type != FileType::Directory) return fail(errNeedsReview);
        // Reopened through the handle just checked, not by name again.
        auto next = ntOpen(named->get(), L"", OpenHow{kRootAccess, FILE_OPEN, FILE_DIRECTORY_FILE});
        if (!next) return fail(std::move(next.error()));
        auto after = statusOf(next->get());
        if (!after || after->type != FileType::Directory || after->identity != before->identity)
            return fail(errNeedsReview);
        current = std::move(*next);
    }
    return Root(current.release());
}

Result<File> regular(const Root& root, std::string_view name) {
    if (cutShort(name)) return failErrno(EINVAL);
    std::string_view trimmed = name;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    const size_t slash = trimmed.rfind('/');
    const std::string_view dirPart = slash == std::string_view::npos ? "." : trimmed.substr(0, slash);
    const std::string_view lastPart = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
    auto dir = openDirectory(root, dirPart);
    if (!dir) return fail(std::move(dir.error()));
    // What the system would not open as a plain file name of this directory.
    if (lastPart.empty() || lastPart == "." || lastPart == ".." ||
        lastPart.find_first_of("\\:") != std::string_view::npos)
        return fail(errNeedsReview);
    auto last = wide(lastPart);
    if (!last) return failErrno(EINVAL);
    FileStatus before;
    {
        auto named = ntOpen(toHandle(dir->handle()), *last, OpenHow{});
        if (!named) return fail(std::move(named.error()));
        auto st = statusOf(named->get());
        if (!st) return fail(std::move(st.error()));
        if (st->type != FileType::Regular) return fail(errNeedsReview);
        before = *st;
    }
    if (testing::betweenRegularSteps) testing::betweenRegularSteps();
    // Whatever is there now is opened, a directory too, and then judged by
    // its status rather than by the open's error.
    auto opened = ntOpen(toHandle(dir->handle()), *last, OpenHow{FILE_READ_DATA});
    if (!opened) return fail(std::move(opened.error()));
    File file(opened->release());
    auto after = file.status();
    if (!after || after->type != FileType::Regular || after->identity != before.identity) return fail(errNeedsReview);
    return file;
}

}  // namespace fenn::transfers
