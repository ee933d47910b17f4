/*
 * Loads and saves the phone's profile as one JSON file, on top of two general helpers that read a
 * file up to a size limit and replace a file whole. Loading keeps its outcomes apart: no file
 * gives a fresh profile, while one that cannot be read or decoded gives an error. Saving encodes
 * the profile in memory and swaps it in by rename, so a reader meets either the old file or the
 * new one.
 */
#include "profile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace fenn::phone {
namespace {

constexpr size_t kMaxProfileBytes = 1 << 20;
constexpr const char* kFile = "profile.json";

Status makeDirectories(const std::string& path) {
    // Each '/' after the first character ends a prefix to create, and so does the end of the path:
    // "/a/b" makes "/a" at i = 2 and "/a/b" at i = 4. Starting at 1 skips the root.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        const std::string part = path.substr(0, i);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return fail(Error::wrap("Could not create the profile directory " + path, Error::fromErrno(errno)));
    }
    return {};
}

Status writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failErrno(errno);
        }
        done += static_cast<size_t>(n);
    }
    return {};
}

}  // namespace

std::string Profile::tokenFor(const std::string& service) const {
    for (const auto& t : Tokens) {
        if (t.Service == service) return t.PhoneToken;
    }
    return "";
}

void Profile::setToken(const std::string& service, const std::string& token) {
    // Updates the first entry for the service, the one `tokenFor` finds, and adds one only when
    // there is none.
    for (auto& t : Tokens) {
        if (t.Service == service) {
            t.PhoneToken = token;
            return;
        }
    }
    Tokens.push_back(ServiceToken{service, token});
}

std::string defaultProfileDirectory() {
    // A relative or empty value is passed over as if it were unset.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
        return std::string(xdg) + "/fenn-phone";
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        return std::string(home) + "/.local/share/fenn-phone";
    return "";
}

Result<std::optional<std::string>> readBoundedFile(const std::string& path, size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return fail(Error::wrap("Could not read " + path, Error::fromErrno(errno)));
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close() may change errno, so it is saved first.
            const int e = errno;
            ::close(fd);
            return fail(Error::wrap("Could not read " + path, Error::fromErrno(e)));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
        // Checked after each chunk, so the text never outgrows `limit` by more than one buffer;
        // exactly `limit` bytes still pass.
        if (text.size() > limit) {
            ::close(fd);
            return fail(Error(path + " is too large"));
        }
    }
    ::close(fd);
    return std::optional<std::string>(std::move(text));
}

Result<Profile> loadProfile(const std::string& directory) {
    const std::string path = directory + "/" + kFile;
    auto text = readBoundedFile(path, kMaxProfileBytes);
    if (!text) return fail(text.error());
    if (!*text) return Profile{};
    Profile profile;
    if (auto ok = json::decode(**text, profile); !ok || profile.Version != 1)
        return fail(Error("The profile " + path + " is damaged"));
    return profile;
}

Status replaceFile(const std::string& directory, const std::string& name, const std::string& bytes) {
    if (auto ok = makeDirectories(directory); !ok) return ok;
    const std::string path = directory + "/" + name;
    const std::string temp = path + ".tmp";
    ::unlink(temp.c_str());
    // O_EXCL fails on an existing name, hence the unlink above of a temporary file left by an
    // interrupted save.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(Error::wrap("Could not save " + path, Error::fromErrno(errno)));
    Status written = writeAll(fd, bytes);
    // The data must be on disk before the rename, or a crash could leave the real name on an
    // incomplete file.
    if (written && ::fsync(fd) != 0) written = failErrno(errno);
    ::close(fd);
    if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = failErrno(errno);
    if (!written) {
        ::unlink(temp.c_str());
        return fail(Error::wrap("Could not save " + path, written.error()));
    }
    // Makes the rename itself durable. A failure here is not reported, since the new file is
    // already in place.
    if (const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

Status saveProfile(const std::string& directory, const Profile& profile) {
    return replaceFile(directory, kFile, json::encode(profile));
}

}  // namespace fenn::phone
