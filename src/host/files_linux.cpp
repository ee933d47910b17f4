#include "host/files_linux.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/encoding.hpp"
#include "core/random.hpp"

namespace fenn::host::detail {

Fd& Fd::operator=(Fd&& other) noexcept {
    // Without this check a self-move would close the descriptor the object is meant to keep.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Status Fd::close() {
    if (fd_ < 0) return {};
    // Linux releases the descriptor even when close fails, so no retry.
    if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) return failErrno(errno);
    return {};
}

Error systemError(int errnum, std::string_view what, std::string_view path) {
    const std::error_code code(errnum, std::generic_category());
    std::string text(what);
    text += ' ';
    text += path;
    text += ": ";
    text += code.message();
    return Error::fromCode(code, std::move(text));
}

namespace {

bool absolute(const char* p) { return p != nullptr && p[0] == '/'; }

Result<std::string> homeDirectory() {
    if (const char* home = std::getenv("HOME"); absolute(home)) return std::string(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // The result is returned directly and not through errno; zero with `found` still null means
    // the account has no entry, reported below as ENOENT. The strings in `pw` point into `buf`, so
    // the directory is copied before returning.
    const int rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == 0 && found != nullptr && absolute(found->pw_dir)) return std::string(found->pw_dir);
    return fail(Error::fromCode(std::error_code(rc != 0 ? rc : ENOENT, std::generic_category()),
                                "The home directory of this account is unknown"));
}

}  // namespace

Result<std::string> baseDirectory(const char* envName, std::string_view fallback) {
    if (const char* value = std::getenv(envName); absolute(value)) return std::string(value);
    auto home = homeDirectory();
    if (!home) return home;
    std::string out = std::move(*home);
    // Avoids a doubled slash: "/home/u/" with ".config" gives "/home/u/.config".
    if (out.size() > 1 && out.back() == '/') out.pop_back();
    out += '/';
    out += fallback;
    return out;
}

Status makeDirectories(const std::string& path, mode_t mode) {
    // Walk forward so every missing component is made with `mode`; an
    // existing one is left as it is.
    for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string prefix = path.substr(0, end);
        // A prefix that ends in a slash comes from a doubled one, as in "/a//b", and names a
        // directory already handled. The process umask still narrows `mode`.
        if (!prefix.empty() && prefix.back() != '/' && ::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST)
            return fail(systemError(errno, "Could not create the directory", prefix));
        if (end == std::string::npos) break;
    }
    // EEXIST above is also what a plain file at that name gives, so the final path is checked to
    // be a directory. stat follows links, so a link to a directory is accepted.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return fail(systemError(errno, "Could not open the directory", path));
    if (!S_ISDIR(st.st_mode)) return fail(systemError(ENOTDIR, "Could not open the directory", path));
    return {};
}

Result<std::string> randomSuffix() {
    std::array<uint8_t, 8> bytes{};
    if (auto drawn = randomBytes(bytes.data(), bytes.size()); !drawn) return fail(std::move(drawn.error()));
    return hexEncode(bytes);
}

Result<std::string> readAtMost(int fd, size_t limit) {
    std::string out;
    // The whole limit is allocated up front, so it should be a size the caller can afford. A
    // result of exactly `limit` bytes does not tell whether more data follows.
    out.resize(limit);
    size_t have = 0;
    while (have < limit) {
        const ssize_t n = ::read(fd, out.data() + have, limit - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failErrno(errno);
        }
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    out.resize(have);
    return out;
}

Status writeAll(int fd, std::string_view bytes, std::string_view path) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(systemError(errno, "Could not write", path));
        }
        // A write may take only part: if 4 of 10 bytes went out, the next turn offers the other 6.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Status syncDirectory(const std::string& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return fail(systemError(errno, "Could not open the directory", dir));
    if (::fsync(fd.get()) != 0) return fail(systemError(errno, "Could not flush the directory", dir));
    return {};
}

Status replaceFile(const std::string& dir, std::string_view name, std::string_view tempPrefix,
                   std::string_view bytes, mode_t mode) {
    auto suffix = randomSuffix();
    if (!suffix) return fail(std::move(suffix.error()));
    // The temporary file sits beside the target because rename cannot cross file systems.
    const std::string temp = dir + "/" + std::string(tempPrefix) + *suffix;
    const std::string target = dir + "/" + std::string(name);

    // O_EXCL makes an existing file or link of that name an error, so nothing already there is
    // written to.
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return fail(systemError(errno, "Could not create", temp));
    // The temporary name goes on every way out short of a done rename.
    struct Cleanup {
        const std::string& path;
        bool armed = true;
        ~Cleanup() {
            if (armed) ::unlink(path.c_str());
        }
    } cleanup{temp};

    if (auto ok = writeAll(fd.get(), bytes, temp); !ok) return ok;
    if (::fsync(fd.get()) != 0) return fail(systemError(errno, "Could not flush", temp));
    // Closed by hand because the destructor would discard the error.
    if (auto ok = fd.close(); !ok) return fail(systemError(ok.error().code().value(), "Could not close", temp));
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(systemError(errno, "Could not replace", target));
    // The temporary name no longer exists after the rename. If the directory flush below fails,
    // the error is returned although the new content is already in place.
    cleanup.armed = false;
    return syncDirectory(dir);
}

}  // namespace fenn::host::detail
