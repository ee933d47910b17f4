// Pieces the phone's commands (copy, ls, get) share: finding a paired
// computer, fresh identifiers, escaped reports, and the script that writes
// a worker file whole on the computer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "profile.hpp"

namespace fenn::phone {

// Writes `text` to standard error escaped, line by line; returns the exit
// status of a reported error.
int report(const std::string& text);
std::string lower(std::string_view text);
// A paired computer by name (any case) or device ID.
Result<Computer> findComputer(const Profile& profile, const std::string& which);
Status randomBytes(void* data, size_t size);
Result<std::string> newUUID();
Result<std::string> randomSuffix();
std::string humanBytes(int64_t n);
// This program's own path, for ssh's ProxyCommand.
std::string selfPath();

// Set by SIGINT or SIGTERM once `stopOnSignals` is in place: a command
// stops what it follows but still cleans up after itself.
extern std::atomic<bool> gInterrupted;
void stopOnSignals();
// Sleeps until `when`, or less once interrupted.
void sleepUntil(std::chrono::steady_clock::time_point when);

// A private directory for pinned host keys, control sockets and connection
// logs; removed with everything in it.
class Scratch {
public:
    // `prefix` is short and free of blanks and '%' ("/tmp/fenn-get-"): ssh
    // reads these paths as options, and a socket path has little room.
    Status make(const std::string& prefix);
    ~Scratch();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Makes standard input the whole content of the worker file "$1", if it
// arrives whole ("$2" bytes): written under a temporary name ("$3") that the
// worker never takes for one of its files, flushed, then renamed. The
// worker directory is created (0700) when no worker made it yet.
inline constexpr const char* kWriteScript = R"(cd || exit 90
umask 077
d=.fenn-transfers/v1
if [ -L .fenn-transfers ] || [ -L "$d" ]; then exit 91; fi
if [ ! -d "$d" ]; then mkdir -p "$d" || exit 92; fi
if [ -L .fenn-transfers ] || [ -L "$d" ] || [ ! -d "$d" ]; then exit 91; fi
t="$d/$1.$3.tmp"
set -C
cat > "$t" || { rm -f "$t"; exit 93; }
n=$(wc -c < "$t") && [ $n -eq "$2" ] || { rm -f "$t"; exit 94; }
sync "$t" 2>/dev/null
mv -f "$t" "$d/$1" || { rm -f "$t"; exit 93; }
sync "$d" 2>/dev/null
exit 0
)";

}  // namespace fenn::phone
