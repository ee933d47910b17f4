// Linux mechanics of the store: names resolve beneath a directory fd with
// openat2, walks go one component at a time with O_NOFOLLOW, and the worker
// lock is an open-file-description lock.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "transfers/store.hpp"
#include "transfers/store_testing.hpp"

namespace fenn::transfers {

namespace testing {
// Empty until something assigns it. regular() calls it between its status step and its open, so
// that a swap of the name at that exact point can be staged and must then be caught by the
// identity check.
std::function<void()> betweenRegularSteps;
}

namespace {

// Retries after EAGAIN, not calls: attempts 0 to 31 may go round again and attempt 32 returns the
// error, so a lookup makes 33 calls if each one ends in EAGAIN.
constexpr int kResolveRetries = 32;

// Handles here start out as int descriptors, so nothing is lost in narrowing; a closed file's -1
// stays -1 and the system refuses it with EBADF.
int fdOf(NativeHandle h) { return static_cast<int>(h); }

FileType typeOf(mode_t mode) {
    if (S_ISREG(mode)) return FileType::Regular;
    if (S_ISDIR(mode)) return FileType::Directory;
    if (S_ISLNK(mode)) return FileType::Symlink;
    return FileType::Other;
}

FileStatus fromStat(const struct stat& st) {
    FileStatus out;
    // Inode numbers are unique only within one filesystem, so the device is needed as well to tell
    // two files apart.
    out.identity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    out.type = typeOf(st.st_mode);
    out.size = st.st_size;
    out.modifiedSeconds = st.st_mtim.tv_sec;
    // Widened to 64 bits before the multiplication: 1700000000 s and 500 ns become
    // 1700000000000000500.
    out.modifiedNanos = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    out.changedNanos = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
    // Keeps the permission, set-id and sticky bits and drops the type bits, so 0100644 becomes
    // 0644.
    out.mode = st.st_mode & 07777;
    return out;
}

// A name with a NUL would be cut short where the system reads it, so the
// name checked would not be the name opened.
bool cutShort(std::string_view name) { return name.find('\0') != std::string_view::npos; }

// openat2 beneath `dir`: links that stay inside are followed, every escape
// (.., absolute paths or links, magic links) fails with EXDEV. A transient
// EAGAIN (a rename elsewhere raced the lookup) is retried a bounded number
// of times and then returned; there is no unconfined fallback.
Result<int> openBeneath(int dir, std::string_view name, int flags, mode_t mode = 0) {
    if (cutShort(name)) return failErrno(EINVAL);
    // A string_view need not end in a NUL, which the system call relies on; the copy supplies it.
    const std::string path(name);
    if (path.empty()) return failErrno(ENOENT);
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    // Unlike open, which ignores a needless mode, openat2 fails with EINVAL if one is given
    // without a flag that creates a file.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
        const long fd = syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        // An interrupted call is repeated without a limit of its own, but it still advances
        // `attempt` and so uses up part of the EAGAIN budget.
        if (errno == EINTR) continue;
        if (errno == EAGAIN && attempt < kResolveRetries) continue;
        return failErrno(errno);
    }
}

// The parent directory of `name` (opened beneath the root) and its last
// element, for operations that act on a name within a directory.
struct Parent {
    // Held open so that the operation acts in the directory that was checked, even if its path is
    // renamed or replaced meanwhile.
    File dir;
    std::string last;
};

// Splits at the last slash: "a/b/c" gives directory "a/b" and last "c", a plain "c" gives ".", and
// "a/" has no last element and fails with ENOENT. O_PATH is enough for the *at calls that use the
// result.
Result<Parent> parentOf(int root, std::string_view name, int flags = O_PATH) {
    if (cutShort(name)) return failErrno(EINVAL);
    const size_t slash = name.rfind('/');
    const std::string_view dir = slash == std::string_view::npos ? "." : name.substr(0, slash);
    std::string last(slash == std::string_view::npos ? name : name.substr(slash + 1));
    if (last.empty()) return failErrno(ENOENT);
    // The *at calls that take this element are not confined as openat2 is, so ".." would step out
    // of the directory just opened.
    if (last == "..") return failErrno(EXDEV);
    // The directory part is empty only for names like "/c". Passing "/" lets the beneath rule
    // refuse it as an escape instead of treating it as a name in the root.
    auto fd = openBeneath(root, dir.empty() ? "/" : dir, flags | O_DIRECTORY);
    if (!fd) return fail(std::move(fd.error()));
    return Parent{File(*fd), std::move(last)};
}

// Reads errno, so it has to wrap the system call directly, with nothing in between that could
// overwrite it.
Status check(int rc) {
    if (rc == 0) return {};
    return failErrno(errno);
}

}  // namespace

File& File::operator=(File&& other) noexcept {
    // Without this test, a self-move would close the very descriptor it is meant to keep.
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

Status File::close() {
    if (handle_ < 0) return {};
    // The handle is cleared before the system call, so a second close() or the destructor cannot
    // close a descriptor number that has since been given to another file. EINTR counts as success
    // below because the descriptor is already gone.
    const int fd = fdOf(std::exchange(handle_, -1));
    // Linux closes the descriptor even when close reports an error, so it is
    // never retried.
    if (::close(fd) != 0 && errno != EINTR) return failErrno(errno);
    return {};
}

Result<FileStatus> File::status() const {
    struct stat st;
    if (::fstat(fdOf(handle_), &st) != 0) return failErrno(errno);
    return fromStat(st);
}

Result<size_t> File::read(char* data, size_t size) {
    for (;;) {
        const ssize_t n = ::read(fdOf(handle_), data, size);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return failErrno(errno);
    }
}

// A write may take only part of the data: if 4 of 10 bytes go out, the next round offers the other
// 6. After an error the bytes already written stay in the file, which is why writeWhole works on a
// temporary name.
Status File::writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fdOf(handle_), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return failErrno(errno);
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Status File::sync() { return check(::fsync(fdOf(handle_))); }

// A length of 0 means up to the end of the file. This call writes no metadata and its result is
// dropped, so durability still rests on sync().
void File::startWriteback() { (void)::sync_file_range(fdOf(handle_), 0, 0, SYNC_FILE_RANGE_WRITE); }

Result<Root> Root::open(const std::string& path) {
    if (cutShort(path)) return failErrno(EINVAL);
    // An O_PATH descriptor serves as a base for lookups but cannot be read or synced, so list()
    // and syncDirectory() open the directory again with O_RDONLY.
    const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failErrno(errno);
    return Root(fd);
}

Result<File> Root::openRead(std::string_view name) const {
    // O_NONBLOCK so a FIFO planted under a worker name cannot hang the open;
    // it has no effect on regular files.
    auto fd = openBeneath(fdOf(handle()), name, O_RDONLY | O_NONBLOCK);
    if (!fd) return fail(std::move(fd.error()));
    return File(*fd);
}

Result<File> Root::openReadWrite(std::string_view name, uint32_t mode) const {
    // There is no O_TRUNC, so an existing file keeps its content; `mode` matters only when the
    // file is created.
    auto fd = openBeneath(fdOf(handle()), name, O_RDWR | O_CREAT | O_NONBLOCK, mode);
    if (!fd) return fail(std::move(fd.error()));
    return File(*fd);
}

Result<File> Root::createExclusive(std::string_view name, uint32_t mode) const {
    // With O_EXCL an existing name, even a dangling link, fails with EEXIST; writeWhole relies on
    // that to move on to its next stamp.
    auto fd = openBeneath(fdOf(handle()), name, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (!fd) return fail(std::move(fd.error()));
    return File(*fd);
}

Status Root::makeDirectory(std::string_view name, uint32_t mode) const {
    auto p = parentOf(fdOf(handle()), name);
    if (!p) return fail(std::move(p.error()));
    // The umask may take bits away from `mode`, so setUpDirectories sets the mode again with chmod
    // afterwards.
    return check(::mkdirat(fdOf(p->dir.handle()), p->last.c_str(), mode));
}

Result<FileStatus> Root::statNoFollow(std::string_view name) const {
    // Only the final element is left unfollowed; links within the parent part are still followed
    // if they stay beneath the root.
    auto p = parentOf(fdOf(handle()), name);
    if (!p) return fail(std::move(p.error()));
    struct stat st;
    if (::fstatat(fdOf(p->dir.handle()), p->last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failErrno(errno);
    return fromStat(st);
}

Result<FileStatus> Root::stat(std::string_view name) const {
    auto fd = openBeneath(fdOf(handle()), name, O_PATH);
    if (!fd) return fail(std::move(fd.error()));
    // fstat accepts an O_PATH descriptor, so the status needs no read permission on the file and
    // opens no device or FIFO. The temporary File closes the descriptor.
    return File(*fd).status();
}

Status Root::chmod(std::string_view name, uint32_t mode) const {
    auto p = parentOf(fdOf(handle()), name);
    if (!p) return fail(std::move(p.error()));
    // Never through a final link: its target may lie outside.
    return check(::fchmodat(fdOf(p->dir.handle()), p->last.c_str(), mode, AT_SYMLINK_NOFOLLOW));
}

Status Root::rename(std::string_view from, std::string_view to) const {
    auto a = parentOf(fdOf(handle()), from);
    if (!a) return fail(std::move(a.error()));
    auto b = parentOf(fdOf(handle()), to);
    if (!b) return fail(std::move(b.error()));
    // Atomic, but only within one filesystem. EXDEV can therefore mean two filesystems here as
    // well as an escape refused by parentOf.
    return check(::renameat(fdOf(a->dir.handle()), a->last.c_str(), fdOf(b->dir.handle()), b->last.c_str()));
}

Status Root::renameNoReplace(std::string_view from, std::string_view to) const {
    auto a = parentOf(fdOf(handle()), from);
    if (!a) return fail(std::move(a.error()));
    auto b = parentOf(fdOf(handle()), to);
    if (!b) return fail(std::move(b.error()));
    // The kernel tests for the target and renames in one step. A filesystem without support for
    // the flag returns an error, which is passed on rather than replaced by a separate check that
    // could race.
    return check(::renameat2(fdOf(a->dir.handle()), a->last.c_str(), fdOf(b->dir.handle()), b->last.c_str(),
                             RENAME_NOREPLACE));
}

Status Root::link(std::string_view existing, std::string_view newName) const {
    auto a = parentOf(fdOf(handle()), existing);
    if (!a) return fail(std::move(a.error()));
    auto b = parentOf(fdOf(handle()), newName);
    if (!b) return fail(std::move(b.error()));
    // No AT_SYMLINK_FOLLOW: a link names the link itself, never its target.
    return check(::linkat(fdOf(a->dir.handle()), a->last.c_str(), fdOf(b->dir.handle()), b->last.c_str(), 0));
}

Status Root::remove(std::string_view name) const {
    auto p = parentOf(fdOf(handle()), name);
    if (!p) return fail(std::move(p.error()));
    if (::unlinkat(fdOf(p->dir.handle()), p->last.c_str(), 0) == 0) return {};
    // Linux answers EISDIR when asked to unlink a directory; only then is it removed as one, which
    // succeeds only if it is empty.
    if (errno != EISDIR) return failErrno(errno);
    return check(::unlinkat(fdOf(p->dir.handle()), p->last.c_str(), AT_REMOVEDIR));
}

Result<Root> Root::openRoot(std::string_view name) const {
    // Follows links that stay inside the root, unlike openDirectory, which refuses them at each
    // component.
    auto fd = openBeneath(fdOf(handle()), name, O_PATH | O_DIRECTORY);
    if (!fd) return fail(std::move(fd.error()));
    return Root(*fd);
}

Result<std::vector<DirEntry>> Root::list(std::string_view name) const {
    auto fd = openBeneath(fdOf(handle()), name, O_RDONLY | O_DIRECTORY);
    if (!fd) return fail(std::move(fd.error()));
    // On success the stream owns the descriptor and closedir closes it; on failure it is still
    // ours to close.
    DIR* d = ::fdopendir(*fd);
    if (d == nullptr) {
        const int e = errno;
        ::close(*fd);
        return failErrno(e);
    }
    std::vector<DirEntry> out;
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        FileType t = FileType::Other;
        unsigned char dt = e->d_type;
        // Some filesystems do not report a type with the entry, so it is looked up, without
        // following a link.
        if (dt == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) t = typeOf(st.st_mode);
        } else {
            t = dt == DT_REG ? FileType::Regular : dt == DT_DIR ? FileType::Directory : dt == DT_LNK ? FileType::Symlink : FileType::Other;
        }
        out.push_back({std::string(n), t});
    }
    // Saved first because closedir may change errno.
    const int err = errno;
    ::closedir(d);
    if (err != 0) return failErrno(err);
    return out;
}

Status Root::syncDirectory(std::string_view name) const {
    // fsync fails on an O_PATH descriptor, hence O_RDONLY. writeWhole ends with this call so that
    // its rename is on disk too.
    auto fd = openBeneath(fdOf(handle()), name, O_RDONLY | O_DIRECTORY);
    if (!fd) return fail(std::move(fd.error()));
    File dir(*fd);
    return dir.sync();
}

Result<std::string> homeDirectory(const Config& config) {
    if (!config.Home.empty()) return config.Home;
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return std::string(home);
    struct passwd pw;
    struct passwd* found = nullptr;
    std::string buf(16384, '\0');
    // Returns the error number itself rather than setting errno. A user without an entry is no
    // error: rc is 0 and `found` is null.
    const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc != 0) return failErrno(rc);
    if (found == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] == '\0') return fail(Error("$HOME is not defined"));
    // pw_dir points into `buf`, so the text is copied out before the buffer goes away.
    return std::string(pw.pw_dir);
}

Result<File> lockWorker(const Root& root) {
    const std::string name = std::string(kWorkerDirectory) + "/" + std::string(names::lock);
    auto file = root.openReadWrite(name, 0600);
    if (!file) return fail(std::move(file.error()));
    // Zeroed because an open-file-description lock requires l_pid to be 0.
    struct flock lk{};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    lk.l_start = 0;
    // One byte is enough as a token, and it need not exist: a lock may lie past the end of an
    // empty file.
    lk.l_len = 1;
    // An open-file-description lock: a second open of the file fails to
    // lock even inside this process, unlike a classic process lock.
    if (::fcntl(fdOf(file->handle()), F_OFD_SETLK, &lk) != 0) return failErrno(errno);
    // The lock belongs to this open file, so closing the returned File releases it.
    return file;
}

Result<Root> openDirectory(const Root& root, std::string_view dir) {
    if (cutShort(dir)) return failErrno(EINVAL);
    // A descriptor of its own for the same directory, so the result can be closed without touching
    // the caller's root.
    const int start = ::openat(fdOf(root.handle()), ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (start < 0) return failErrno(errno);
    Root current(start);
    if (dir == ".") return current;
    size_t i = 0;
    // The bound includes dir.size() so that an empty last component is seen: for "a/", i becomes
    // 2, the element is empty and the path is refused. "a/b" ends with i at 4, past its size of 3.
    while (i <= dir.size()) {
        size_t j = dir.find('/', i);
        if (j == std::string_view::npos) j = dir.size();
        const std::string elem(dir.substr(i, j - i));
        i = j + 1;
        if (elem.empty() || elem == "." || elem == "..") return fail(errNeedsReview);
        struct stat before;
        if (::fstatat(fdOf(current.handle()), elem.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0)
            return failErrno(errno);
        if (!S_ISDIR(before.st_mode)) return fail(errNeedsReview);
        // O_DIRECTORY matters beside O_NOFOLLOW: with O_PATH alone, a link would be opened as
        // itself instead of failing.
        const int next = ::openat(fdOf(current.handle()), elem.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return failErrno(errno);
        // Takes ownership at once, so the mismatch return below closes the descriptor.
        Root opened(next);
        struct stat after;
        if (::fstat(next, &after) != 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino)
            return fail(errNeedsReview);
        // The move closes the previous directory, so a deep path does not pile up descriptors.
        current = std::move(opened);
    }
    return current;
}

Result<File> regular(const Root& root, std::string_view name) {
    if (cutShort(name)) return failErrno(EINVAL);
    std::string_view trimmed = name;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    // "a/b//" has been trimmed to "a/b" and splits into "a" and "b". For "/b" the directory part
    // is empty, which openDirectory refuses.
    const size_t slash = trimmed.rfind('/');
    const std::string_view dirPart = slash == std::string_view::npos ? "." : trimmed.substr(0, slash);
    const std::string last(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
    auto dir = openDirectory(root, dirPart);
    if (!dir) return fail(std::move(dir.error()));
    struct stat before;
    if (::fstatat(fdOf(dir->handle()), last.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) return failErrno(errno);
    if (!S_ISREG(before.st_mode)) return fail(errNeedsReview);
    if (testing::betweenRegularSteps) testing::betweenRegularSteps();
    // O_NONBLOCK: a FIFO swapped in after the status step must not hang us.
    const int fd = ::openat(fdOf(dir->handle()), last.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return failErrno(errno);
    File file(fd);
    struct stat after;
    // The type is tested again because an inode number can be reused: a FIFO created after the
    // first file was deleted might carry the same number.
    if (::fstat(fd, &after) != 0 || !S_ISREG(after.st_mode) || after.st_dev != before.st_dev ||
        after.st_ino != before.st_ino)
        return fail(errNeedsReview);
    // Back to blocking reads for the caller.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return file;
}

}  // namespace fenn::transfers
