// File mechanics shared by the host modules on Linux: the per-user base
// directories, owner-only directory creation, bounded reads and whole-file
// replacement. Internal to fenn_host.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace fenn::host::detail {

// An owned file descriptor, closed on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Reports the error of close(2); the descriptor is gone either way.
    Status close();

private:
    int fd_ = -1;
};

// A platform failure with the operation and path named in its text.
Error systemError(int errnum, std::string_view what, std::string_view path);

// The XDG base directory named by `envName` when it holds an absolute path
// (relative values are invalid and ignored), otherwise `fallback` under the
// home directory.
Result<std::string> baseDirectory(const char* envName, std::string_view fallback);

// Creates `path` and its missing parents, each new one with `mode`.
Status makeDirectories(const std::string& path, mode_t mode);

// Sixteen hex digits from the cryptographic random source.
Result<std::string> randomSuffix();

// Reads from `fd` until end of file or until `limit` bytes are in hand.
Result<std::string> readAtMost(int fd, size_t limit);

Status writeAll(int fd, std::string_view bytes, std::string_view path);

Status syncDirectory(const std::string& dir);

// Replaces `dir`/`name` in one step: a temporary `tempPrefix`<random> made
// exclusively with `mode`, written, synced, closed, renamed onto the name,
// then the directory synced. The temporary file never outlives a failure,
// and a failure before the rename leaves an earlier file untouched.
Status replaceFile(const std::string& dir, std::string_view name, std::string_view tempPrefix,
                   std::string_view bytes, mode_t mode);

}  // namespace fenn::host::detail
