// A directory change watcher: it reports that something changed directly
// inside one of the directories it watches, nothing more. inotify on Linux,
// ReadDirectoryChangesW on Windows, behind the same interface.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "transfers/store.hpp"

namespace fenn::transfers {

class DirectoryWatcher {
public:
    enum class Event { Change, Error, Closed };

    // A watcher whose events are awaited on `executor`.
    static Result<std::unique_ptr<DirectoryWatcher>> create(boost::asio::any_io_executor executor);

    virtual ~DirectoryWatcher() = default;

    // Watches the entries directly inside the directory at `fullPath`.
    // Safe to call from another thread while an event is awaited.
    virtual Status add(const std::string& fullPath) = 0;
    // Failures are of no interest: the directory may already be gone.
    virtual void remove(const std::string& fullPath) = 0;
    // The next change or error; Closed once the watcher is closed, and
    // ever after. One waiter at a time, on the executor's strand that
    // also closes.
    virtual boost::asio::awaitable<Event> next() = 0;
    virtual void close() = 0;
};

// The platform path of the directory `root` was opened on, for the
// watcher, which takes full paths.
Result<std::string> directoryPath(const Root& root);

}  // namespace fenn::transfers
