// The scan's walk on Windows: each directory is read through the handle
// openDirectory gave for it, and an entry's status is the one its directory
// listing carries (attributes, reparse tag, size, last write), so nothing is
// resolved again from the home while the tree is walked and no entry is
// opened. A reparse point (symbolic link, junction or any other) is never
// listed or entered.
#include <windows.h>

#include <climits>
#include <optional>
#include <system_error>

#include "core/text_windows.hpp"
#include "transfers/search/request.hpp"

namespace fenn::transfers {
namespace {

// 100-nanosecond ticks between 1601-01-01 and 1970-01-01.
constexpr int64_t kUnixEpochTicks = 116444736000000000;

int64_t unixSeconds(int64_t ticks) {
    const int64_t t = ticks - kUnixEpochTicks;
    int64_t s = t / 10000000;
    if (t % 10000000 < 0) --s;  // rounded down, also before 1970
    return s;
}

enum class Kind { Directory, File, Neither };

// One entry as the listing reported it.
struct Entry {
    std::string name;
    bool named = false;  // false: the name has no UTF-8 form (a lone surrogate)
    Kind kind = Kind::Neither;
    int64_t size = 0;
    int64_t modified = 0;
};

// Links, junctions and every other reparse point, devices: neither.
Kind kindOf(DWORD attributes) {
    if (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) return Kind::Neither;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? Kind::Directory : Kind::File;
}

// The entries of one directory, gathered before any is examined. The
// handle is the scan's own (openDirectory gives a new one every time), so
// its listing position is used by nobody else.
Status readEntries(HANDLE dir, std::vector<Entry>& entries) {
    // About 400 entries of ordinary names per call.
    std::vector<uint64_t> buffer(64 * 1024 / sizeof(uint64_t));
    const DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(uint64_t));
    for (bool first = true;; first = false) {
        const auto kind = first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo;
        if (!GetFileInformationByHandleEx(dir, kind, buffer.data(), bytes)) {
            const DWORD e = GetLastError();
            // A directory without even "." and ".." (a volume's root) ends
            // before its first entry with "not found".
            if (e == ERROR_NO_MORE_FILES || (first && e == ERROR_FILE_NOT_FOUND)) return {};
            return failWindows(e);
        }
        const auto* base = reinterpret_cast<const unsigned char*>(buffer.data());
        size_t at = 0;
        for (;;) {
            const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(base + at);
            const std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") {
                if (entries.size() >= kScanMaxDirectoryEntries) return fail(errNeedsReview);
                Entry e;
                if (auto text = narrow(name)) {
                    e.name = std::move(*text);
                    e.named = true;
                }
                e.kind = kindOf(info->FileAttributes);
                e.size = info->EndOfFile.QuadPart;
                e.modified = unixSeconds(info->LastWriteTime.QuadPart);
                entries.push_back(std::move(e));
            }
            if (info->NextEntryOffset == 0 || at + info->NextEntryOffset >= bytes) break;
            at += info->NextEntryOffset;
        }
    }
}

bool leftOut(const Entry& e, bool includeHidden) {
    // A name without a UTF-8 form can be neither listed nor asked for.
    if (!e.named || e.name.empty()) return true;
    if (isSkipName(e.name)) return true;
    if (!includeHidden && e.name.front() == '.') return true;
    return e.name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos;
}

struct Walk {
    const Context& ctx;
    const ScanDirectoryCallback& directory;
    size_t limit;
    size_t byteLimit;
    const ScanCheckCallback& check;
    const searchRequest& request;
    searchListing& listing;
    int directoriesRead = 0;
    size_t bytes = 0;  // what the listing costs so far
    std::string inside;  // the current directory's path inside the folder

    Status cancelled() const {
        if (auto err = ctx.err()) return fail(std::move(*err));
        return {};
    }

    Status walk(const Root& dir, int depth) {
        if (auto st = cancelled(); !st) return st;
        if (depth > kScanMaxDepth || directoriesRead >= kScanMaxDirectories) return fail(errNeedsReview);
        ++directoriesRead;
        if (check) {
            if (auto st = check(); !st) return st;
        }
        std::vector<Entry> entries;
        if (auto st = readEntries(reinterpret_cast<HANDLE>(dir.handle()), entries); !st) return st;
        if (directory) {
            if (inside.empty()) {
                directory(request.Path, entries.size());
            } else {
                std::string homePath = request.Path;
                homePath += '/';
                homePath += inside;
                directory(homePath, entries.size());
            }
        }
        const size_t base = inside.size();
        for (size_t i = 0; i < entries.size(); ++i) {
            if (i % kScanCheckEvery == 0 && check) {
                if (auto st = check(); !st) return st;
            }
            if (auto st = cancelled(); !st) return st;
            const Entry& e = entries[i];
            if (leftOut(e, request.IncludeHidden) || e.kind == Kind::Neither) continue;
            const bool isDirectory = e.kind == Kind::Directory;
            if (base != 0) inside += '/';
            inside += e.name;
            if (inside.size() > kSearchMaxPath || listing.size() >= limit) return fail(errNeedsReview);
            const size_t cost = searchEntryCost(inside.size());
            if (cost > byteLimit - bytes) return fail(errNeedsReview);
            bytes += cost;
            listing.push_back(searchEntry{inside, std::string(isDirectory ? kEntryDirectory : kEntryFile),
                                          isDirectory ? 0 : e.size, e.modified});
            if (isDirectory) {
                // openDirectory checks the entry again as it opens it: one
                // swapped for a link since the listing is refused there.
                auto sub = openDirectory(dir, e.name);
                if (!sub) return fail(std::move(sub.error()));
                Status walked = walk(*sub, depth + 1);
                if (!walked) return walked;
            }
            inside.resize(base);
        }
        return {};
    }
};

}  // namespace

Result<searchListing> scanSearchLimit(const Context& ctx, const Root& home, const ScanDirectoryCallback& directory,
                                      size_t limit, const ScanCheckCallback& check, const searchRequest& request,
                                      size_t byteLimit) {
    auto folder = openDirectory(home, request.Path);
    if (!folder) return fail(std::move(folder.error()));
    searchListing listing;
    Walk walk{ctx, directory, limit, byteLimit, check, request, listing, 0, 0, {}};
    if (Status st = walk.walk(*folder, 0); !st) return fail(std::move(st.error()));
    return listing;
}

}  // namespace fenn::transfers
