// The scan's walk on Linux: every name is taken relative to the handle of
// the directory that holds it (fdopendir on a fresh open of ".", fstatat
// without following), so nothing is resolved again from the home while the
// tree is walked, and a link is never followed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "transfers/search/request.hpp"

namespace fenn::transfers {
namespace {

// The names of one directory, gathered before any is examined so that the
// directory is closed again before the walk descends: at most one open
// listing at a time, whatever the depth.
struct Names {
    std::string blob;             // the names, each followed by a NUL
    std::vector<uint32_t> start;  // where each begins in blob
};

Status readNames(int dir, Names& names) {
    const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failErrno(errno);
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        const int e = errno;
        ::close(fd);
        return failErrno(e);
    }
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) {
            const int err = errno;
            ::closedir(d);
            if (err != 0) return failErrno(err);
            return {};
        }
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
        if (names.start.size() >= kScanMaxDirectoryEntries) {
            ::closedir(d);
            return fail(errNeedsReview);
        }
        names.start.push_back(static_cast<uint32_t>(names.blob.size()));
        names.blob.append(n, std::strlen(n) + 1);
    }
}

bool leftOut(std::string_view name, bool includeHidden) {
    if (isSkipName(name)) return true;
    if (!includeHidden && name.front() == '.') return true;
    return name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos;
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
        Names names;
        if (auto st = readNames(static_cast<int>(dir.handle()), names); !st) return st;
        if (directory) {
            if (inside.empty()) {
                directory(request.Path, names.start.size());
            } else {
                std::string homePath = request.Path;
                homePath += '/';
                homePath += inside;
                directory(homePath, names.start.size());
            }
        }
        const size_t base = inside.size();
        for (size_t i = 0; i < names.start.size(); ++i) {
            if (i % kScanCheckEvery == 0 && check) {
                if (auto st = check(); !st) return st;
            }
            if (auto st = cancelled(); !st) return st;
            const char* name = names.blob.data() + names.start[i];
            const std::string_view nameView(name);
            if (leftOut(nameView, request.IncludeHidden)) continue;
            struct stat st;
            if (::fstatat(static_cast<int>(dir.handle()), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return failErrno(errno);
            const bool isDirectory = S_ISDIR(st.st_mode);
            if (!isDirectory && !S_ISREG(st.st_mode)) continue;
            if (base != 0) inside += '/';
            inside += nameView;
            if (inside.size() > kSearchMaxPath || listing.size() >= limit) return fail(errNeedsReview);
            const size_t cost = searchEntryCost(inside.size());
            if (cost > byteLimit - bytes) return fail(errNeedsReview);
            bytes += cost;
            listing.push_back(searchEntry{inside, std::string(isDirectory ? kEntryDirectory : kEntryFile),
                                          isDirectory ? 0 : static_cast<int64_t>(st.st_size),
                                          static_cast<int64_t>(st.st_mtim.tv_sec)});
            if (isDirectory) {
                auto sub = openDirectory(dir, nameView);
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
