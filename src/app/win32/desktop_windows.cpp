// The desktop application on Windows: one instance per user session, the
// window thread is the calling thread, background work runs on two threads
// of one io_context.
#include <windows.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "app/controller.hpp"
#include "app/desktop.hpp"
#include "app/win32/view_win32.hpp"

namespace fenn::app {

namespace {

constexpr wchar_t kMutexName[] = L"Local\\FennCompanionWindow";
constexpr wchar_t kClassName[] = L"FennCompanionWindow";
constexpr int kBackgroundThreads = 2;

// Holds the single-instance mutex until the end of the run.
class InstanceMutex {
public:
    explicit InstanceMutex(HANDLE handle) : handle_(handle) {}
    InstanceMutex(const InstanceMutex&) = delete;
    InstanceMutex& operator=(const InstanceMutex&) = delete;
    ~InstanceMutex() { close(); }
    void close() {
        if (handle_ != nullptr) CloseHandle(handle_);
        handle_ = nullptr;
    }

private:
    HANDLE handle_;
};

// The background io_context's threads; stopped and joined on every way
// out, so nothing outlives the objects the handlers refer to.
class BackgroundThreads {
public:
    explicit BackgroundThreads(boost::asio::io_context& io) : io_(io), guard_(io.get_executor()) {}
    BackgroundThreads(const BackgroundThreads&) = delete;
    BackgroundThreads& operator=(const BackgroundThreads&) = delete;
    ~BackgroundThreads() { stop(); }

    bool start(int count) {
        try {
            for (int i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }

    void stop() {
        guard_.reset();
        io_.stop();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        threads_.clear();
    }

private:
    void run() {
        // A handler's exception must not end the thread, and with it the
        // process: the task that threw is gone, the others carry on.
        for (;;) {
            try {
                io_.run();
                return;
            } catch (...) {
            }
        }
    }

    boost::asio::io_context& io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

}  // namespace

int runDesktop(const std::vector<std::string>& args) {
    // The system libraries are linked normally; any library loaded later
    // comes from System32 only, never from the application's or the
    // current directory.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);

    // The program is a console program for its commands; started on its
    // own (from the Start menu or at sign-in) the console is its alone and
    // would stay open beside the window, so it is let go.
    DWORD consoleProcesses[2] = {};
    if (GetConsoleProcessList(consoleProcesses, 2) == 1) FreeConsole();

    HANDLE handle = CreateMutexW(nullptr, FALSE, kMutexName);
    const DWORD created = GetLastError();
    if (handle == nullptr) return 0;
    InstanceMutex mutex(handle);
    if (created == ERROR_ALREADY_EXISTS) {
        mutex.close();
        if (HWND other = FindWindowW(kClassName, nullptr); other != nullptr) {
            ShowWindow(other, SW_RESTORE);
            SetForegroundWindow(other);
        }
        return 0;
    }

    SetProcessDPIAware();

    boost::asio::io_context io;
    Win32View view;
    Controller controller(view, systemBackend(), io.get_executor());
    BackgroundThreads threads(io);
    if (!threads.start(kBackgroundThreads)) return 1;

    if (!controller.open(!args.empty() && args[0] == "--background")) {
        threads.stop();
        mutex.close();
        return 0;
    }
    view.runMessageLoop();
    controller.close();
    // Stopping the io_context abandons the cancelled run's tasks: only
    // handlers already executing are waited for.
    threads.stop();
    mutex.close();
    return 0;
}

}  // namespace fenn::app
