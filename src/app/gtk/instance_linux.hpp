// One desktop application per user session on Linux: an exclusive lock in
// the user's runtime directory marks the running instance, and a local
// socket beside it lets a second launch ask that instance to show its
// window before the second one exits.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/error.hpp"

namespace fenn::app {

// Where the lock and the socket live: $XDG_RUNTIME_DIR when it is set,
// otherwise /tmp/fenn-companion-<uid>, made by `privateDirectory`.
Result<std::string> runtimeDirectory();

// `path` as a directory only this user can enter: created with 0700 when
// missing; refused when it is a symbolic link, not a directory, or owned by
// someone else; narrowed to 0700 when it is ours but wider.
Result<std::string> privateDirectory(const std::string& path);

class SingleInstance {
public:
    // Takes the lock "<directory>/fenn-companion.lock" and listens on
    // "<directory>/fenn-companion.sock". Every connection that sends
    // "raise\n" calls `onRaise` on the listening thread (not the window
    // thread: post from there, and never block on the window thread, which
    // waits for this thread when it destroys the instance).
    //
    // Three outcomes:
    //  - an instance: this is the first launch; keep it until exit;
    //  - a null pointer: another instance holds the lock and has been asked
    //    to show its window; this launch exits with status 0;
    //  - an error: the lock or the socket could not be set up.
    static Result<std::unique_ptr<SingleInstance>> acquire(std::string directory, std::function<void()> onRaise);

    // Stops listening, removes the socket and releases the lock.
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

private:
    SingleInstance() = default;
    void serve();

    int lockFd_ = -1;
    int listenFd_ = -1;
    int stopFd_ = -1;
    std::string boundPath_;
    std::function<void()> onRaise_;
    std::thread thread_;
};

}  // namespace fenn::app
