// Runs a program to its end with given standard input and environment
// additions, capturing its output.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fenn::test {

struct ProcessResult {
    int exitCode = -1;  // -1 if killed or not started
    std::string out;
    std::string err;
};

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input,
                         const std::map<std::string, std::string>& env, int timeoutSeconds = 60);

// Asks `done` every 100 ms until it says yes or `seconds` have passed;
// its last answer.
bool eventually(const std::function<bool()>& done, int seconds = 20);

// A whole file ("" when it cannot be read).
std::string readFile(const std::string& path);
// Every process whose command line or environment names `text`: what a
// test started, found again however it was started.
std::set<pid_t> processesNaming(const std::string& text);

}  // namespace fenn::test

namespace fenn::test {

// A program left running while a test works with it; its standard output
// and error go to a file. Stopped with SIGTERM (then SIGKILL) at the end.
class BackgroundProcess {
public:
    // With `ownGroup`, it leads a process group of its own, which
    // `signalGroup` reaches as a terminal's Ctrl-C would.
    static std::unique_ptr<BackgroundProcess> start(const std::vector<std::string>& argv,
                                                    const std::map<std::string, std::string>& env,
                                                    const std::string& outputFile, bool ownGroup = false);
    ~BackgroundProcess();
    // Waits until the output holds `text`.
    bool waitFor(const std::string& text, int timeoutSeconds = 20) const;
    std::string output() const;
    // SIGTERM, then waits; the exit status, or -1 if it had to be killed.
    int stop(int graceSeconds = 10);
    // Waits for it to end by itself: its exit status (-1 if a signal ended
    // it), or nothing when it still runs after `timeoutSeconds`.
    std::optional<int> waitExit(int timeoutSeconds);
    // SIGKILL at once, as a crash or a power cut would end it.
    void kill();
    // `signal` to its whole process group (see `start`).
    void signalGroup(int signal) const;
    pid_t pid() const { return pid_; }

private:
    BackgroundProcess() = default;
    pid_t pid_ = -1;
    std::string outputFile_;
};

}  // namespace fenn::test
