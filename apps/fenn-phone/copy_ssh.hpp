// Running commands on a paired computer the way the phone app does: the
// OpenSSH client from PATH, this program as its ProxyCommand, the host key
// pinned at pairing as the only known host, and one multiplexed connection
// per computer, so that each command after the first costs no handshake.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace fenn::phone {

// What a finished program left.
struct Captured {
    int exitCode = -1;  // -1 when a signal ended it
    std::string out;
    std::string err;  // its first kMaxErrorBytes; the rest is read and dropped
};

inline constexpr size_t kMaxErrorBytes = 8192;

struct RunSpec {
    std::vector<std::string> argv;  // argv[0] is looked up on PATH
    std::string input;              // written to standard input, which is then closed
    // Standard output beyond this fails the run (the program is killed).
    size_t outLimit = 64 * 1024;
    // When set, standard output goes here piece by piece instead; returning
    // false stops the run (the program is killed) and fails it.
    std::function<bool(std::string_view)> onOutput;
    std::chrono::milliseconds timeout{60000};
    // When set and true, the run is stopped (the program is killed) and
    // fails; looked at about once a second.
    const std::atomic<bool>* stopWhen = nullptr;
    // Starts the program in a process group of its own, out of reach of the
    // terminal's Ctrl-C, so that a command that ends on it can still use
    // the connection to clean up.
    bool ownProcessGroup = false;
};

// Runs a program to its end. Fails, after killing it, when it outlives
// the timeout, writes more than allowed or is stopped by `onOutput`.
Result<Captured> runProgram(const RunSpec& spec);

// `text` as one word for a POSIX shell, whatever it holds (except NUL,
// which no argument can carry).
std::string shellQuote(std::string_view text);

struct SshTarget {
    std::string self;        // this program, run by ssh as the ProxyCommand
    std::string profileDir;  // the profile that program uses
    std::string deviceID;    // the computer, as the ProxyCommand names it
    std::string name;        // the computer's name, for messages
    std::string user;        // the account on the computer
    std::vector<std::string> identities;
    // ssh, its connection and every command in a process group of their
    // own (see RunSpec::ownProcessGroup).
    bool ownProcessGroup = false;
};

class SshLink {
public:
    // Fetches the computer's pinned host key line into `scratch` (a private
    // directory), then opens the shared connection.
    static Result<std::unique_ptr<SshLink>> open(SshTarget target, std::string scratch, std::string label);
    // Closes the shared connection.
    ~SshLink();
    SshLink(const SshLink&) = delete;
    SshLink& operator=(const SshLink&) = delete;

    const SshTarget& target() const { return target_; }

    // Runs `script` with `sh` in the computer's account, with `args` as its
    // positional parameters. Nothing of `args` is ever read as shell syntax
    // or as an option of ssh. `spec.argv` is ignored.
    Result<Captured> run(std::string_view script, const std::vector<std::string>& args, RunSpec spec);

private:
    SshLink() = default;
    std::vector<std::string> baseArguments() const;
    Status startMaster();
    void closeMaster();

    SshTarget target_;
    std::string knownHosts_;
    std::string controlPath_;
    std::string masterLog_;
    bool masterUp_ = false;
};

}  // namespace fenn::phone
