/*
 * Carries out one download command on a paired computer by reading and writing small files there
 * over an SSH link. `get` parses the arguments and sets up signal handling; a `GetCommand` then
 * finds the computer in the profile (`setUp`), opens the link (`connect`) and starts, follows,
 * retries or cancels a download. Starting writes a request and retrying writes the next attempt
 * number, and both then poll the receipt in `follow`. The steps share `options_.id`, `computer_`
 * and `link_`, so `setUp` must precede `connect`, and `connect` must precede any access to the
 * worker's files.
 */
#include "get.hpp"

#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <optional>
#include <thread>

#include "copy_ssh.hpp"
#include "phone_tools.hpp"
#include "core/encoding.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "profile.hpp"
#include "transfers/download/execution.hpp"
#include "transfers/download/guard.hpp"
#include "transfers/jobs.hpp"
#include "transfers/store.hpp"

using namespace std::chrono_literals;

namespace fenn::phone {
namespace {

namespace tr = fenn::transfers;
using Clock = std::chrono::steady_clock;

constexpr int kOK = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

constexpr const char* kUsageLines =
    "usage: fenn-phone [--profile DIR] get [--user USER] [--identity FILE]... COMPUTER URL DEST-PATH\n"
    "       fenn-phone [--profile DIR] get [--user USER] [--identity FILE]... --follow|--retry|--cancel ID COMPUTER\n";

// Bounds one remote command, not the whole of `follow`, which runs a new command for each look at
// the receipt.
constexpr auto kCommandTimeout = 30s;
constexpr auto kRateWindow = 5s;

// Returns the status so that a caller can write `return usage(...)`. The text may quote arguments,
// so it passes through `terminalSafe` before it is printed.
int usage(const std::string& text) {
    std::fprintf(stderr, "fenn-phone: %s\n%s", terminalSafe(text).c_str(), kUsageLines);
    return kUsage;
}

struct Options {
    std::string user;
    std::vector<std::string> identities;
    std::string mode;  // empty (a new download), "--follow", "--retry" or "--cancel"
    // Comes from the command line together with `mode`; a new download leaves it empty here and
    // `newDownload` fills it in.
    std::string id;
    std::vector<std::string> positional;
};

// One run of the command. Methods that return int give an exit status: `kOK` lets the caller go
// on, and any other value has already been reported and is passed up. They return instead of
// exiting so that the destructors of `link_` and `scratch_` still run.
class GetCommand {
public:
    GetCommand(std::string profileDir, Options options)
        : profileDir_(std::move(profileDir)), options_(std::move(options)) {}

    // The ID is checked before it becomes part of a file name, and the argument count before the
    // profile is loaded, so bad usage costs no connection. Lower case matters: `file` builds names
    // from the ID, and `follow` and `requireRequest` compare it with lowered IDs from the records.
    int run() {
        if (options_.mode.empty()) return newDownload();
        if (!isDeviceID(options_.id)) return usage("ID is a download's ID");
        if (options_.positional.size() != 1) return usage(options_.mode + " needs ID and the COMPUTER");
        options_.id = lower(options_.id);
        if (int rc = setUp(options_.positional[0]); rc != kOK) return rc;
        if (int rc = connect(); rc != kOK) return rc;
        if (options_.mode == "--follow") return follow(0);
        return options_.mode == "--retry" ? retry() : cancel();
    }

private:
    int setUp(const std::string& which) {
        auto loaded = loadProfile(profileDir_);
        if (!loaded) return report(loaded.error().text());
        auto computer = findComputer(*loaded, which);
        if (!computer) return report(computer.error().text());
        computer_ = *computer;
        return kOK;
    }

    int connect() {
        const std::string self = selfPath();
        if (self.empty()) return report("Could not find this program's own path for ssh");
        // ssh reads its ProxyCommand as one line.
        for (const std::string* p : std::array<const std::string*, 2>{&self, &profileDir_}) {
            // The explicit length 3 keeps the NUL in the set; built from the literal alone, the
            // view would end before it.
            if (p->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
                return report("Paths with line breaks cannot be handed to ssh: " + *p);
        }
        if (!options_.user.empty() && options_.user.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return usage("--user takes an account name");
        if (auto made = scratch_.make("/tmp/fenn-get-"); !made) return report(made.error().text());
        // Filled by position, in the order of the fields of `SshTarget`. The account stored with
        // the pairing is used unless --user names another.
        SshTarget target{self, profileDir_, computer_.DeviceID, computer_.Name,
                         options_.user.empty() ? computer_.Username : options_.user, options_.identities};
        auto link = SshLink::open(std::move(target), scratch_.path(), "computer");
        if (!link) return report(link.error().text());
        link_ = std::move(*link);
        return kOK;
    }

    const std::string& name() const { return computer_.Name; }
    // The name of one of this download's files: the ID followed by what `downloadFile` makes of
    // the kind. `options_.id` must be final before the first call.
    std::string file(std::string_view kind) const { return options_.id + tr::downloadFile(kind); }

    // The `phone::` is needed: without it the name would find this member instead of the free
    // function. The same holds for `readWorkerRecord` below.
    Status writeWorkerFile(const std::string& fileName, const std::string& content) {
        return phone::writeWorkerFile(*link_, fileName, content, kCommandTimeout);
    }

    // Has three outcomes: an error when the look itself failed, an empty optional when there is no
    // record to show, and the record. Callers test them in that order.
    template <class T>
    Result<std::optional<T>> readWorkerRecord(const std::string& fileName, int64_t limit) {
        return phone::readWorkerRecord<T>(*link_, fileName, limit, kCommandTimeout);
    }

    // A command line to paste into a shell, so the profile path is quoted as one word. The
    // computer is given by its ID rather than its display name.
    std::string resumeHint() const {
        return "fenn-phone --profile " + shellQuote(profileDir_) + " get --follow " + options_.id + " " +
               computer_.DeviceID;
    }

    // Does all checks that need no connection first, then connects, writes the request and follows
    // it with no minimum attempt. Writing the request file is the point of no return: before it an
    // interrupt leaves nothing behind, after it an interrupt ends only the following.
    int newDownload() {
        if (options_.positional.size() != 3) return usage("get needs a COMPUTER, a URL and a DEST-PATH");
        std::string destination = options_.positional[2];
        if (!tr::safePath(destination))
            return report("Refused: \"" + destination + "\" is not a file a download may create (a clean path "
                          "inside the home, not its transfer directory)");
        if (int rc = setUp(options_.positional[0]); rc != kOK) return rc;
        if (!isDeviceID(computer_.PairingID))
            return report("The pairing with " + name() + " has no usable ID; pair with it again");
        auto id = newUUID();
        if (!id) return report(id.error().text());
        options_.id = *id;

        tr::DownloadJob request;
        request.Version = 1;
        request.ID = options_.id;
        request.DeviceID = computer_.DeviceID;
        request.PeerID = computer_.PairingID;
        request.URL = options_.positional[1];
        request.Destination = std::move(destination);
        // Kept so that `missingFolderHint` need not fetch the request again.
        destination_ = request.Destination;
        // The link itself is the worker's to judge: its refusal comes back
        // in the receipt, in the words the app shows. Whatever else the
        // worker would ignore without a word is refused here.
        const auto checked = request.validate(tr::Config{computer_.Service, computer_.DeviceID, "", ""});
        // A failed check passes here only when the error is the one about the link.
        if (!checked && !is(checked.error(), tr::errPublicLink))
            return report("Refused: the download request does not pass the worker's checks");
        const std::string text = json::encode(request);
        // Measures the whole encoded request in bytes, not the URL alone, against the same limit
        // that is used to read the request back.
        if (static_cast<int64_t>(text.size()) > tr::kDownloadRequestLimit)
            return report("Refused: the link is too long for a download request");

        if (int rc = connect(); rc != kOK) return rc;
        if (gInterrupted) return report("Stopped; nothing was written");
        if (auto written = writeWorkerFile(file(".json"), text); !written) return report(written.error().text());
        std::printf("Download %s: %s to %s on %s.\n", options_.id.c_str(), terminalSafe(request.URL).c_str(),
                    terminalSafe(request.Destination).c_str(), terminalSafe(name()).c_str());
        // Output to a pipe or file is buffered; flushing shows the download's ID before the long
        // wait in `follow`.
        std::fflush(stdout);
        return follow(0);
    }

    // Refuses before anything is written unless the computer holds the
    // request.
    int requireRequest() {
        auto found = readWorkerRecord<tr::DownloadJob>(file(".json"), tr::kDownloadRequestLimit);
        if (!found) return report(found.error().text());
        // The record must also name this ID itself; a file of the right name with another ID
        // inside counts as no download.
        if (!*found || lower((*found)->ID) != options_.id)
            return report("No download " + options_.id + " on " + name());
        return kOK;
    }

    // The attempt the worker is on: what its progress record says, which
    // is what it compares the phone's retry and cancel files with.
    Result<int64_t> currentAttempt(std::optional<tr::Receipt>& receipt) {
        auto read = readWorkerRecord<tr::Receipt>(file(tr::names::receiptSuffix), tr::kDownloadRecordLimit);
        if (!read) return fail(read.error());
        // The receipt is handed out as well because `retry` needs its status and attempt. Without
        // a progress record the attempt is 0.
        receipt = std::move(*read);
        auto progress = readWorkerRecord<tr::downloadState>(file(tr::names::stateSuffix), tr::kDownloadRecordLimit);
        if (!progress) return fail(progress.error());
        return *progress ? (*progress)->Attempt : 0;
    }

    int retry() {
        if (int rc = requireRequest(); rc != kOK) return rc;
        std::optional<tr::Receipt> receipt;
        auto attempt = currentAttempt(receipt);
        if (!attempt) return report(attempt.error().text());
        // The worker never looks at a completed download again.
        if (receipt && receipt->Status == tr::receipt::completed) {
            std::printf("Download %s already completed on %s.\n", options_.id.c_str(), terminalSafe(name()).c_str());
            return kOK;
        }
        // One past the higher of the two records, so the number is new to both. With progress at 2
        // and a receipt at 3 the next is 4; with neither record it is 1. `follow(next)` then shows
        // the old receipt of attempt 3 as pending instead of ending on it at once.
        const int64_t next = std::max(*attempt, receipt ? receipt->Attempt : 0) + 1;
        if (gInterrupted) return report("Stopped; nothing was written");
        const std::string body = json::encode(tr::retryRecord{next});
        if (auto written = writeWorkerFile(file(tr::names::retrySuffix), body); !written)
            return report(written.error().text());
        std::printf("Asked %s to try download %s again (attempt %lld).\n", terminalSafe(name()).c_str(),
                    options_.id.c_str(), static_cast<long long>(next));
        std::fflush(stdout);
        return follow(next);
    }

    int cancel() {
        if (int rc = requireRequest(); rc != kOK) return rc;
        std::optional<tr::Receipt> receipt;
        auto attempt = currentAttempt(receipt);
        if (!attempt) return report(attempt.error().text());
        if (gInterrupted) return report("Stopped; nothing was written");
        // The file is empty: its name carries the request, with the attempt to cancel worked into
        // the suffix. Success means the file was written; the download's end is not awaited.
        if (auto written = writeWorkerFile(file(tr::downloadCancelKind(*attempt)), ""); !written)
            return report(written.error().text());
        std::printf("Asked %s to cancel download %s.\n", terminalSafe(name()).c_str(), options_.id.c_str());
        return kOK;
    }

    // Reads the receipt once a second until it has ended; the exit status.
    int follow(int64_t minAttempt) {
        const bool terminal = ::isatty(STDOUT_FILENO) == 1;
        std::deque<std::pair<Clock::time_point, int64_t>> samples;
        std::string shown;
        std::optional<tr::Receipt> current;
        std::optional<Error> refused;
        while (!gInterrupted) {
            const auto round = Clock::now();
            std::string status = "pending";
            auto read = readWorkerRecord<tr::Receipt>(file(tr::names::receiptSuffix), tr::kDownloadRecordLimit);
            if (!read) {
                // A passing failure shows until the next look; a transfer
                // directory that cannot be used stays so.
                if (is(read.error(), errTransferDirectoryRefused)) {
                    refused = read.error();
                    break;
                }
                // `current` keeps the last good receipt here, so the byte count stays on screen
                // through a failed read instead of falling to 0.
                status = "unreadable";
            } else if (*read && lower((*read)->ID) == options_.id && (*read)->Attempt >= minAttempt) {
                // A receipt that names another download, or an earlier
                // attempt, is no receipt of this one.
                current = std::move(**read);
                status = current->Status;
            } else {
                // With no matching receipt the count starts again from 0 and the status stays
                // "pending".
                current.reset();
            }
            // The read can take up to `kCommandTimeout`; an interrupt during it should not draw
            // one more line.
            if (gInterrupted) break;

            const int64_t bytes = current ? current->Bytes : 0;
            const int64_t total = current ? current->TotalBytes : 0;
            // The rate is the growth from the oldest kept sample to this one, over the time
            // between them. With 10 MB five seconds ago and 20 MB now it is 2 MB/s. At least two
            // samples stay even when a slow read outlasts the window. The first round has a span
            // of 0 and shows "-", and a count that went back gives 0 rather than a negative rate.
            samples.emplace_back(round, bytes);
            while (samples.size() > 2 && round - samples.front().first > kRateWindow) samples.pop_front();
            std::string rate = "-";
            if (const auto span = std::chrono::duration<double>(round - samples.front().first).count(); span > 0.5) {
                const double perSecond =
                    static_cast<double>(std::max<int64_t>(0, bytes - samples.front().second)) / span;
                rate = humanBytes(static_cast<int64_t>(perSecond)) + "/s";
            }
            // A server that declares no length leaves the total open.
            const std::string line =
                humanBytes(bytes) + "/" + (total > 0 ? humanBytes(total) : std::string("?")) + "  " + terminalSafe(status);
            if (terminal) {
                // Redraws in place: \r returns to the start of the line and \033[K clears what a
                // longer earlier line left behind.
                std::printf("\r%s  %s\033[K", line.c_str(), rate.c_str());
                std::fflush(stdout);
            } else if (line != shown) {
                // Logs get a line per change, without the rate's noise.
                std::printf("%s\n", line.c_str());
                std::fflush(stdout);
            }
            shown = line;
            if (current && current->isFinal()) break;
            // Counts from the start of the round, so a read of 0.3 s is followed by a wait of
            // about 0.7 s and the pace stays near one look a second.
            sleepUntil(round + 1s);
        }
        if (terminal) std::printf("\n");
        if (refused) return report(refused->text());
        if (gInterrupted) {
            std::fprintf(stderr, "Stopped following; the download goes on. Follow it again with:\n  %s\n",
                         terminalSafe(resumeHint()).c_str());
            return kFailed;
        }
        // Past the two checks above the loop can only have ended on a final receipt, so `current`
        // is set.
        if (current->Status != tr::receipt::completed) {
            const std::string error = current->Error.empty() ? "" : ": " + current->Error;
            report(name() + ": " + current->Status + error);
            // The hint costs another remote command, so it is tried only for the general failure
            // text, which a missing folder could explain.
            if (current->Status == tr::receipt::attention && current->Error == tr::errDownloadFailed.text) {
                if (auto hint = missingFolderHint()) report(*hint);
            }
            return kFailed;
        }
        std::printf("Download completed: %s.\n", humanBytes(current->TotalBytes).c_str());
        return kOK;
    }

    // The receipt has one text for every failure of the download itself;
    // a destination folder that is not there is one cause the phone can
    // see for itself.
    std::optional<std::string> missingFolderHint() {
        // Empty after --follow and --retry, where the destination must first be read from the
        // stored request. Any failure here gives no hint, since the download's own error has
        // already been reported.
        if (destination_.empty()) {
            auto found = readWorkerRecord<tr::DownloadJob>(file(".json"), tr::kDownloadRequestLimit);
            if (!found || !*found) return std::nullopt;
            destination_ = (*found)->Destination;
        }
        // "music/new/a.flac" gives the folder "music/new"; "a.flac" has no slash and needs no
        // folder.
        const auto slash = destination_.rfind('/');
        if (slash == std::string::npos) return std::nullopt;  // right in the home
        const std::string folder = destination_.substr(0, slash);
        RunSpec spec;
        // The script starts from the home, to which the folder is relative. It exits 0 for a
        // directory, 3 for anything else by that name and 90 when the home cannot be entered. The
        // -L test catches a dangling symbolic link, for which -e is false. Only 4 proves the
        // folder missing.
        spec.timeout = kCommandTimeout;
        // 4: nothing at all by that name.
        auto looked = link_->run("cd || exit 90\n[ -d \"$1\" ] && exit 0\n[ -e \"$1\" ] || [ -L \"$1\" ] && exit 3\nexit 4\n",
                                 {folder}, spec);
        if (!looked || looked->exitCode != 4) return std::nullopt;
        return "The folder \"" + folder + "\" does not exist on " + name() +
               ": create it, or give a DEST-PATH in a folder that exists.";
    }

    std::string profileDir_;
    Options options_;
    std::string destination_;  // the request's, once known
    Computer computer_;
    Scratch scratch_;  // outlives the link, whose socket lives in it
    // Members are destroyed in reverse order of declaration, so this must stay below `scratch_`.
    std::unique_ptr<SshLink> link_;
};

}  // namespace

int get(const std::string& profileDir, const std::vector<std::string>& args) {
    Options options;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A lone "-" is an ordinary argument, and after "--" so is everything else, even words
        // that begin with a dash.
        if (optionsEnded || !a.starts_with("-") || a == "-") {
            options.positional.push_back(a);
        } else if (a == "--") {
            optionsEnded = true;
        } else if (a == "--user" || a == "--identity" || a == "--follow" || a == "--retry" || a == "--cancel") {
            if (i + 1 >= args.size()) return usage(a + " needs a value");
            // Takes the next word whatever it looks like, so a value may begin with a dash; the
            // increment keeps the loop from reading it again.
            const std::string& value = args[++i];
            if (a == "--user") {
                if (value.empty()) return usage("--user takes an account name");
                options.user = value;
            } else if (a == "--identity") {
                options.identities.push_back(value);
            } else {
                // Also refuses the same option given twice, since only one ID can be kept.
                if (!options.mode.empty()) return usage("give only one of --follow, --retry and --cancel");
                options.mode = a;
                options.id = value;
            }
        } else {
            return usage("unknown option \"" + a + "\"");
        }
    }

    // Ctrl-C stops following (the download itself goes on) and still
    // closes the SSH connection and removes the private directory.
    stopOnSignals();
    // The temporary is destroyed before `get` returns, so its cleanup is done by the time the
    // caller has the exit status.
    return GetCommand(profileDir, std::move(options)).run();
}

}  // namespace fenn::phone
