/*
 * Copies files and folders from one remote computer to another by writing matching job files to
 * both over SSH and then reading the receipts that the workers there leave. A new copy lists the
 * sources, compares them with what the destination holds, cuts the rest into jobs and saves a plan
 * and a record in the profile before any job is written. One loop then reads receipts, records the
 * jobs that ended and writes further ones while there is room, so a copy taken up again by its ID
 * goes through the same code. The saved record is the state that outlives the command; receipts
 * are held in memory only. Both computers must be looked up and connected before any step that
 * talks to them, and an interrupt ends the following while jobs already written go on.
 */
#include "copy.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "copy_plan.hpp"
#include "copy_progress.hpp"
#include "copy_record.hpp"
#include "copy_ssh.hpp"
#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "phone_tools.hpp"
#include "profile.hpp"
#include "remote/client.hpp"
#include "remote/phone_api.hpp"
#include "transfers/jobs.hpp"
#include "transfers/store.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace fenn::phone {
namespace {

namespace tr = fenn::transfers;
using Clock = std::chrono::steady_clock;

// Exit statuses of the command. Following that is interrupted ends with kFailed as well, although
// the jobs go on, so 0 from a followed copy means that it completed.
constexpr int kOK = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

constexpr const char* kUsageLines =
    "usage: fenn-phone [--profile DIR] copy [OPTIONS] SOURCE:PATH... DESTINATION:DIR\n"
    "       fenn-phone [--profile DIR] copy [OPTIONS] --follow|--retry|--cancel COPY-ID\n"
    "       fenn-phone [--profile DIR] copy [OPTIONS] --follow|--retry|--cancel JOB [SOURCE DESTINATION]\n"
    "       fenn-phone [--profile DIR] copy [--json] --failed COPY-ID\n"
    "OPTIONS: [--user USER] [--identity FILE]... [--json] [--job-items N] [--job-bytes BYTES]\n";

// A poll gets a short limit because a failed one is shown and simply repeated at the next look.
// Digests get the longest, since sha256sum has to read every compared file in full at each end.
constexpr auto kListingTimeout = 10min;
constexpr auto kDigestTimeout = 2h;
constexpr auto kCommandTimeout = 60s;
constexpr auto kPollTimeout = 20s;
// How often a copy looks at its running jobs' receipts: a job that ended
// is noticed within this, and the next one written.
constexpr auto kPollInterval = 500ms;
// Twice the poll interval, so about every second look at the receipts is shown.
constexpr auto kShowInterval = 1s;
// How long writeMore() leaves the service alone after a job could not be written while others of
// the copy were still running.
constexpr auto kTicketRetry = 5s;
constexpr auto kRateWindow = 10s;
// Jobs written and not yet ended, per pair of computers: as many as a
// worker runs at once.
constexpr size_t kJobsPerPair = 4;
// Names at the destination taken by something else: each is a job of its
// own that the worker refuses, so a plan holds only a few.
constexpr size_t kMaxOccupied = 100;
constexpr size_t kShownNames = 10;
constexpr int64_t kMaxJobItemsOption = int64_t(tr::kMaxItems);

// Exit statuses of the remote scripts (ssh keeps 255 for itself).
// Those of the worker files are in phone_tools.hpp.
using workerExit::kNoHome;
// Has to stay equal to the literal "exit 20" in kLookScript; lookAtDestination() turns it into the
// message about a missing folder.
constexpr int kNoDestinationFolder = 20;

// Lists the sources ("$@", paths relative to the home) as NUL-separated
// records: type, size, modification time, path. "./" keeps a name that
// begins with "-" or "(" from being read as part of find's expression;
// find does not follow links, and lists them as what they are.
constexpr const char* kListScript = R"(cd || exit 90
LC_ALL=C
export LC_ALL
for p in "$@"; do set -- "$@" "./$p"; shift; done
exec find "$@" -printf '%y\0%s\0%T@\0%p\0'
)";

// Whether the folder "$1" (empty: the home) exists; then what is already
// at the names after it, as NUL-separated type, size and path.
constexpr const char* kLookScript = R"(cd || exit 90
d=$1
shift
if [ -n "$d" ] && [ ! -d "./$d" ]; then exit 20; fi
LC_ALL=C
export LC_ALL
for n in "$@"; do
  if [ -e "./$n" ] || [ -L "./$n" ]; then set -- "$@" "./$n"; fi
  shift
done
[ $# -eq 0 ] && exit 0
find "$@" -printf '%y\0%s\0%p\0'
r=$?
[ $r -le 1 ] || exit $r
exit 0
)";

// The SHA-256 of each NUL-separated path on standard input.
constexpr const char* kDigestScript = R"(cd || exit 90
LC_ALL=C
export LC_ALL
xargs -0 sha256sum -z --
r=$?
[ $r -eq 0 ] || [ $r -eq 123 ] || exit $r
exit 0
)";

// Blocks free to users, all blocks and their size, on the file system of
// "./$1".
constexpr const char* kFreeSpaceScript = R"(cd || exit 90
exec stat -f -c '%a %b %S' -- "./$1"
)";

// Returns the status as well as printing, so that callers can write "return usage(...)". The text
// often quotes an argument as it was typed, hence terminalSafe.
int usage(const std::string& text) {
    std::fprintf(stderr, "fenn-phone: %s\n%s", terminalSafe(text).c_str(), kUsageLines);
    return kUsage;
}

// Only exactly 1 takes the singular: "0 jobs", "1 job", "2 jobs".
std::string plural(int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// ---- the job ticket ----

using Ticket = remote::phone::JobTicket;
using TicketSide = remote::phone::JobTicketSide;

// Asks the connection service for the ticket that both halves of one job carry. It blocks until
// the answer is there, then checks that the answer is well formed and concerns the two computers
// asked about, so callers can use its IDs without looking at them again.
Result<Ticket> askTicket(const Profile& profile, const Computer& source, const Computer& destination) {
    const std::string token = profile.tokenFor(source.Service);
    // Checked before a client is made, so a profile without a token for this service fails without
    // any network traffic.
    if (!isToken(token)) return fail(Error("This profile has no phone token for " + source.Service));
    asio::io_context io;
    Ticket answer;
    Status asked;
    {
        auto client = remote::Client::New(source.Service, remote::ClientOptions{});
        if (!client) return fail(client.error());
        const std::string body = json::encode(remote::phone::JobTicketRequest{source.DeviceID, destination.DeviceID});
        // The answer is decoded straight into `answer`, which is declared outside this block
        // together with `io` so that both outlive the request.
        auto done = asio::co_spawn(io, (*client)->Request(Context(), "POST", "/v1/phone/jobs", token, body,
                                                          remote::Client::into(answer)),
                                   asio::use_future);
        // No other thread runs this io_context, so the request only advances inside run(). Calling
        // done.get() first would wait forever.
        io.run();
        asked = done.get();
        (*client)->Close();
    }
    if (!asked)
        return fail(Error("The connection service gave no ticket for the copy: " + asked.error().text() +
                          (asked.error().cause() ? " (" + asked.error().cause()->text() + ")" : "")));
    // IDs are brought to lower case once, here. The job ID becomes part of file names and is later
    // compared with the lower-cased ID in each receipt, so a mixed-case one would not match.
    answer.JobID = lower(answer.JobID);
    answer.Source.PeerID = lower(answer.Source.PeerID);
    answer.Destination.PeerID = lower(answer.Destination.PeerID);
    // The device IDs must come back as they were sent, source as source and destination as
    // destination. Each half of the job takes its PeerID from its own side of this answer, so an
    // exchanged pair would give each computer the other's.
    if (!isDeviceID(answer.JobID) || !isToken(answer.Ticket) || lower(answer.Source.DeviceID) != source.DeviceID ||
        lower(answer.Destination.DeviceID) != destination.DeviceID || !isDeviceID(answer.Source.PeerID) ||
        !isDeviceID(answer.Destination.PeerID))
        return fail(Error("The connection service answered with an unusable copy ticket"));
    return answer;
}

// ---- output ----

// Human texts go to standard output, or to standard error with --json so
// that standard output holds only JSON records. The progress line is kept
// in place on a terminal.
class Output {
public:
    // Only standard output is tested, because the progress line is written nowhere else.
    explicit Output(bool json) : json_(json), terminal_(::isatty(STDOUT_FILENO) == 1) {}
    bool json() const { return json_; }

    // Prints the text line by line, so that terminalSafe() works on each line alone and the line
    // breaks put in on purpose survive. "a\nb" gives two lines, and an empty text gives one empty
    // line.
    void info(const std::string& text) {
        endLine();
        std::FILE* to = json_ ? stderr : stdout;
        size_t start = 0;
        for (;;) {
            const size_t end = text.find('\n', start);
            // For the last line `end` is npos, and npos - start is still at least as long as what
            // is left, so substr() cuts it to the rest of the text.
            std::fprintf(to, "%s\n", terminalSafe(std::string_view(text).substr(start, end - start)).c_str());
            if (end == std::string::npos) break;
            start = end + 1;
        }
        std::fflush(to);
    }
    // Closes an open progress line first, as the message would otherwise continue on the same
    // terminal line. The result is the exit status from report().
    int error(const std::string& text) {
        endLine();
        return report(text);
    }
    // `figures` is the line without its rate: a log gets a line when they
    // change, and otherwise one every ten seconds.
    void progress(const std::string& line, const std::string& figures) {
        if (json_) return;
        if (terminal_) {
            // The carriage return goes back to the start of the line, and the escape sequence
            // clears what a longer earlier line left behind. No line break follows, which is what
            // open_ remembers.
            std::printf("\r%s\033[K", line.c_str());
            open_ = true;
        } else {
            const auto now = Clock::now();
            if (figures == shownFigures_ && now - shownAt_ < 10s) return;
            shownFigures_ = figures;
            shownAt_ = now;
            std::printf("%s\n", line.c_str());
        }
        std::fflush(stdout);
    }
    // One JSON value per line, flushed at once so that a program reading a pipe sees each record
    // when it is made and not when a buffer fills.
    template <class T>
    void record(const T& value) {
        std::printf("%s\n", json::encode(value).c_str());
        std::fflush(stdout);
    }
    // Does nothing unless a progress line is open, so it can be called before every other output
    // without adding empty lines.
    void endLine() {
        if (!open_) return;
        std::printf("\n");
        std::fflush(stdout);
        open_ = false;
    }

private:
    bool json_;
    bool terminal_;
    // True while the terminal's last line is a progress line without its line break.
    bool open_ = false;
    // What the last logged progress line said and when it was printed. Both are used only when
    // standard output is no terminal.
    std::string shownFigures_;
    Clock::time_point shownAt_{};
};

// ---- following one job ----

struct Side {
    Side(std::string_view r, SshLink* l) : role(r), link(l) {}
    // A view, not a copy: the text must outlive the Side. bothSides() passes the role constants.
    std::string_view role;
    // Not owned; the link belongs to the CopyCommand that built this Side.
    SshLink* link = nullptr;
    int64_t minAttempt = 0;  // receipts of earlier attempts are history
    std::optional<tr::Receipt> receipt;
    std::string problem;  // why the receipt could not be read this time

    // After a retry the old receipt is still on the computer. With minAttempt 3, a receipt of
    // attempt 2 that reads "attention" is ignored, and the side shows as pending until attempt 3
    // writes its own.
    bool current() const { return receipt && receipt->Attempt >= minAttempt; }
    bool ended() const { return current() && receipt->isFinal(); }
    // A read that failed this time wins over the receipt, because followJob() keeps the older
    // receipt while the problem lasts.
    std::string status() const {
        if (!problem.empty()) return "unreadable";
        if (!current()) return "pending";
        return receipt->Status;
    }
};

// Reads both receipts of one job once a second until both have ended; the
// exit status.
int followJob(std::array<Side, 2>& sides, const std::string& jobID, const std::string& resume) {
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    // Time and byte count of recent rounds, oldest first, from which the rate is worked out.
    std::deque<std::pair<Clock::time_point, int64_t>> samples;
    std::string shown;
    const std::string receiptName = jobID + std::string(tr::names::receiptSuffix);
    std::optional<Error> refused;
    while (!gInterrupted && !refused) {
        // Taken before the receipts are read, so the time spent reading is part of the second
        // between two rounds and is not added to it.
        const auto round = Clock::now();
        for (Side& side : sides) {
            auto read = readWorkerRecord<tr::Receipt>(*side.link, receiptName, tr::kReceiptLimit, kPollTimeout);
            if (!read) {
                // A passing failure shows as "unreadable" until the next
                // look; a transfer directory that cannot be used stays so.
                if (is(read.error(), errTransferDirectoryRefused)) refused = read.error();
                // The receipt read earlier is left in place, so the byte and item figures do not
                // drop to zero while a computer cannot be reached for a moment.
                side.problem = read.error().text();
                continue;
            }
            side.problem.clear();
            // A receipt that names another job is no receipt of this one.
            if (*read && lower((*read)->ID) == jobID)
                side.receipt = std::move(**read);
            else
                side.receipt.reset();
        }
        // Leaves before anything is drawn, since an interrupted read may have left an error that
        // says nothing about the job.
        if (gInterrupted || refused) break;

        // The destination's count includes the file now arriving.
        const Side& progress = sides[1].current() ? sides[1] : sides[0];
        const int64_t bytes = progress.current() ? progress.receipt->Bytes : 0;
        const int64_t total = progress.current() ? progress.receipt->TotalBytes : 0;
        const int64_t done = progress.current() ? progress.receipt->CompletedItems : 0;
        // Samples older than five seconds are dropped, but two are kept in any case, so slow
        // rounds still leave something to measure between.
        samples.emplace_back(round, bytes);
        while (samples.size() > 2 && round - samples.front().first > 5s) samples.pop_front();
        std::string rate = "-";
        // The first round compares a sample with itself, a span of 0, and shows "-". With 10 MiB
        // at the oldest sample and 30 MiB four seconds later the rate is 5 MiB/s. The count can
        // fall when the display changes from the source's receipt to the destination's, and then
        // the rate is held at 0.
        if (const auto span = std::chrono::duration<double>(round - samples.front().first).count(); span > 0.5) {
            const double perSecond = static_cast<double>(std::max<int64_t>(0, bytes - samples.front().second)) / span;
            rate = humanBytes(static_cast<int64_t>(perSecond)) + "/s";
        }
        std::string line = humanBytes(bytes) + "/" + humanBytes(total) + "  " + std::to_string(done) + " items";
        std::string states;
        for (const Side& side : sides) states += "  " + std::string(side.role) + ": " + terminalSafe(side.status());
        if (terminal) {
            std::printf("\r%s  %s%s\033[K", line.c_str(), rate.c_str(), states.c_str());
            std::fflush(stdout);
        } else if (line + states != shown) {
            // Logs get a line per change, without the rate's noise.
            std::printf("%s%s\n", line.c_str(), states.c_str());
            std::fflush(stdout);
        }
        shown = line + states;
        // Checked after drawing, so the final figures and states are on the screen before the loop
        // ends.
        if (sides[0].ended() && sides[1].ended()) break;
        sleepUntil(round + 1s);
    }
    if (terminal) std::printf("\n");
    // The order matters: after a refusal or an interrupt a side may have no receipt at all, and
    // the code further down reads both without checking.
    if (refused) return report(refused->text());
    if (gInterrupted) {
        std::fprintf(stderr, "Stopped following; the copy goes on. Follow it again with:\n  %s\n",
                     terminalSafe(resume).c_str());
        return kFailed;
    }
    // Reached only when both sides have ended, so both receipts are present. Each side that did
    // not complete is reported, and one is enough to make the whole result a failure.
    int rc = kOK;
    for (const Side& side : sides) {
        if (side.receipt->Status == tr::receipt::completed) continue;
        const std::string error = side.receipt->Error.empty() ? "" : ": " + side.receipt->Error;
        rc = report(side.link->target().name + " (" + std::string(side.role) + "): " + side.receipt->Status + error);
    }
    if (rc == kOK)
        std::printf("Copy completed: %lld items, %s.\n", static_cast<long long>(sides[1].receipt->CompletedItems),
                    humanBytes(sides[1].receipt->TotalBytes).c_str());
    return rc;
}

// ---- the command ----

struct Options {
    std::string user;
    std::vector<std::string> identities;
    std::string mode;  // empty (a new copy), "--follow", "--retry", "--cancel" or "--failed"
    // A copy's ID or a job's ID, depending on what run() finds under it; run() brings it to lower
    // case.
    std::string id;
    bool json = false;
    // Used only to cut a new copy into jobs. run() refuses them with --follow, --retry and
    // --cancel, because those work on jobs already cut.
    JobLimits limits;
    std::vector<std::string> positional;
};

// "COMPUTER:PATH" split at its last colon: a path a job can carry holds none.
std::optional<std::pair<std::string, std::string>> splitTarget(const std::string& arg) {
    // "nas:docs/" gives "nas" and "docs", and "nas:" gives an empty path, which only a destination
    // may have. Without a colon, or with nothing before it, there is no result. A lone "/" is
    // kept, so it does not turn into the empty path that stands for the home.
    const size_t colon = arg.rfind(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    std::string path = arg.substr(colon + 1);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return std::pair{arg.substr(0, colon), path};
}

// "123", "64K", "256M", "1G" (powers of 1024).
std::optional<int64_t> parseSize(std::string_view text) {
    // "64K" becomes the unit 1024 and the digits "64", so 65536. Anything other than digits before
    // the suffix, and a suffix alone, gives no result.
    int64_t unit = 1;
    if (!text.empty()) {
        switch (text.back()) {
            case 'K': unit = int64_t{1} << 10; break;
            case 'M': unit = int64_t{1} << 20; break;
            case 'G': unit = int64_t{1} << 30; break;
            case 'T': unit = int64_t{1} << 40; break;
            default: break;
        }
        if (unit != 1) text.remove_suffix(1);
    }
    // Fifteen digits stay below 10^15, so the sum built in the loop cannot overflow an int64_t.
    if (text.empty() || text.size() > 15) return std::nullopt;
    int64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    // Dividing the limit instead of multiplying the value keeps the test itself from overflowing.
    // Once it passes, v * unit is at most kMaxJobSize.
    if (v > tr::kMaxJobSize / unit) return std::nullopt;
    return v * unit;
}

// What is followed of a written job between two looks.
struct LiveJob {
    // The receipts of the attempt awaited, as last read; empty while that computer has none. They
    // are not saved, and a later command fills them again with its first poll.
    std::optional<tr::Receipt> source, destination;
};

// Runs one invocation of the copy command. Methods that return int give an exit status, and their
// callers go on only after kOK; the others return an error for the caller to print. setUp() and
// connect() have to succeed, in that order, before anything uses the links. Whatever must survive
// the command goes into record_ and is saved, while live_ and the texts for the display are
// rebuilt.
class CopyCommand {
public:
    CopyCommand(std::string profileDir, Options options, bool limitsGiven)
        : profileDir_(std::move(profileDir)),
          options_(std::move(options)),
          out_(options_.json),
          limitsGiven_(limitsGiven) {}

    // Chooses the action. --failed answers from the saved record without connecting to any
    // computer. For the other modes the ID is first looked up as a copy and then as a job within
    // the known copies; with two computers named, it is taken as a job's ID at once.
    int run() {
        if (options_.mode.empty()) return newCopy();
        // Copy and job IDs have the same form as device IDs, so one check serves all three.
        if (!isDeviceID(options_.id)) return usage(options_.mode + " takes a copy's or a copy job's ID");
        options_.id = lower(options_.id);
        if (options_.mode == "--failed") {
            if (!options_.positional.empty()) return usage("--failed takes only a copy's ID");
            return listFailed();
        }
        if (limitsGiven_) return usage("--job-items and --job-bytes plan a new copy");
        if (options_.positional.size() == 2) return jobCommand(options_.positional[0], options_.positional[1]);
        if (!options_.positional.empty())
            return usage(options_.mode + " takes a copy's ID, or a job's ID with its SOURCE and DESTINATION computer");
        auto found = loadCopy(profileDir_, options_.id);
        if (!found) return report(found.error().text());
        if (*found) {
            record_ = std::move(**found);
            return copyCommand();
        }
        // A job of a copy this profile knows: its computers are known too.
        for (auto& known : listCopies(profileDir_)) {
            for (const auto& job : known.Jobs) {
                // A job not yet written has an empty ID and cannot match, as options_.id has
                // passed isDeviceID().
                if (job.ID == options_.id) return jobCommand(known.Source, known.Destination);
            }
        }
        return report("No copy " + options_.id +
                      " in this profile (see \"fenn-phone copies\"); for a job, give its SOURCE and DESTINATION "
                      "computer");
    }

private:
    // ---- set-up ----

    // Finds both computers and checks they can share a job.
    int setUp(const std::string& sourceName, const std::string& destinationName) {
        auto loaded = loadProfile(profileDir_);
        if (!loaded) return report(loaded.error().text());
        profile_ = std::move(*loaded);
        // The names may also be device IDs: copyCommand() passes the IDs kept in the record, and
        // the resume line of a single job gives them too.
        auto source = findComputer(profile_, sourceName);
        if (!source) return report(source.error().text());
        auto destination = findComputer(profile_, destinationName);
        if (!destination) return report(destination.error().text());
        sourceComputer_ = *source;
        destinationComputer_ = *destination;
        if (sourceComputer_.DeviceID == destinationComputer_.DeviceID)
            return report("The source and the destination must be two different computers");
        // One ticket covers both halves of a job, and it is asked of the source's service with
        // that service's token.
        if (sourceComputer_.Service != destinationComputer_.Service)
            return report("Both computers must use the same connection service");
        return kOK;
    }

    // Opens the SSH connections to both computers. setUp() must have filled in sourceComputer_ and
    // destinationComputer_ before.
    int connect() {
        const std::string self = selfPath();
        if (self.empty()) return report("Could not find this program's own path for ssh");
        // ssh reads its ProxyCommand as one line.
        for (const std::string* p : std::array<const std::string*, 2>{&self, &profileDir_}) {
            // The explicit length of 3 makes the NUL part of the set; as a plain C string the set
            // would end before it.
            if (p->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
                return report("Paths with line breaks cannot be handed to ssh: " + *p);
        }
        if (!options_.user.empty() && options_.user.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return usage("--user takes an account name");
        // The links keep their sockets in this directory, and the path of a Unix socket is limited
        // to about a hundred bytes, so the prefix has to stay short.
        if (auto made = scratch_.make("/tmp/fenn-copy-"); !made) return report(made.error().text());
        // Ctrl-C ends following, never a command half done: the commands
        // run out of the terminal's reach, and the long ones are stopped
        // by hand.
        const auto target = [&](const Computer& c) {
            // A --user given on the command line counts for both computers; without it each is
            // entered under the Username in its own profile entry.
            return SshTarget{self,
                             profileDir_,
                             c.DeviceID,
                             c.Name,
                             options_.user.empty() ? c.Username : options_.user,
                             options_.identities,
                             true};
        };
        auto source = SshLink::open(target(sourceComputer_), scratch_.path(), "source");
        if (!source) return report(source.error().text());
        source_ = std::move(*source);
        auto destination = SshLink::open(target(destinationComputer_), scratch_.path(), "destination");
        if (!destination) return report(destination.error().text());
        destination_ = std::move(*destination);
        return kOK;
    }

    // The start of the command lines printed for taking a copy up again. The directory is quoted,
    // so the line can be pasted into a shell even when the path holds spaces.
    std::string profileArgument() const { return "fenn-phone --profile " + shellQuote(profileDir_); }

    // ---- one job by its ID ----

    int jobCommand(const std::string& sourceName, const std::string& destinationName) {
        // Acts on one job through its files on the two computers. It takes no copy lock and
        // changes no saved record; a copy that owns the job learns of the outcome from the
        // receipts when it is next followed.
        if (options_.json) return usage("--json follows a copy, not one job");
        if (int rc = setUp(sourceName, destinationName); rc != kOK) return rc;
        if (int rc = connect(); rc != kOK) return rc;
        // Names both computers by device ID, so that the line works even where the profile has no
        // record of the copy.
        const std::string resume = profileArgument() + " copy --follow " + options_.id + " " +
                                   sourceComputer_.DeviceID + " " + destinationComputer_.DeviceID;
        // Following does not ask whether the job exists; a side without a receipt is shown as
        // pending.
        if (options_.mode == "--follow") {
            std::array<Side, 2> sides = bothSides();
            return followJob(sides, options_.id, resume);
        }
        if (int rc = requireJob(options_.id); rc != kOK) return rc;
        if (options_.mode == "--cancel") {
            // The last point at which an interrupt can still truthfully say that nothing was
            // written.
            if (gInterrupted) return report("Stopped; nothing was written");
            if (auto cancelled = cancelJob(options_.id); !cancelled) return report(cancelled.error().text());
            std::printf("Asked %s and %s to cancel copy job %s.\n", terminalSafe(sourceComputer_.Name).c_str(),
                        terminalSafe(destinationComputer_.Name).c_str(), options_.id.c_str());
            return kOK;
        }
        std::array<Side, 2> sides = bothSides();
        auto attempts = retryJob(options_.id);
        if (!attempts) return report(attempts.error().text());
        // Nothing was asked of either side, so there is no new attempt to wait for.
        if (!(*attempts)[0] && !(*attempts)[1]) {
            std::printf("Copy job %s already completed on both computers.\n", options_.id.c_str());
            return kOK;
        }
        for (size_t i = 0; i < sides.size(); ++i) {
            // A side asked to try again has to show the new attempt, while a side that had
            // completed keeps its last one. If the source is asked for attempt 3 and the
            // destination completed in attempt 2, the minimums are 3 and 2, and the destination's
            // old receipt counts as ended at once.
            sides[i].minAttempt = (*attempts)[i].value_or(lastAttempts_[i]);
            if ((*attempts)[i])
                std::printf("Asked %s to try copy job %s again (attempt %lld).\n",
                            terminalSafe(sides[i].link->target().name).c_str(), options_.id.c_str(),
                            static_cast<long long>(*(*attempts)[i]));
        }
        std::fflush(stdout);
        return followJob(sides, options_.id, resume);
    }

    // Source first, destination second. followJob() takes sides[1] as the destination, and the
    // attempts from retryJob() are matched to the sides by the same index.
    std::array<Side, 2> bothSides() const {
        return {Side(tr::kRoleSource, source_.get()), Side(tr::kRoleDestination, destination_.get())};
    }

    // Refuses before anything is written unless both computers hold the job.
    int requireJob(const std::string& id) {
        // Only whether the job file is there matters; its content is not looked at.
        const std::string jobName = id + std::string(tr::names::jobSuffix);
        for (SshLink* link : {source_.get(), destination_.get()}) {
            auto found = readWorkerFile(*link, jobName, 0, kCommandTimeout);
            if (!found) return report(found.error().text());
            if (!*found) return report("No copy job " + id + " on " + link->target().name);
        }
        return kOK;
    }

    // Asks each computer whose receipt does not read "completed" for one
    // attempt more than the higher of its receipt's and its progress
    // record's; the attempt asked of each (nothing where it completed).
    // `lastAttempts_` keeps each side's attempt as read.
    Result<std::array<std::optional<int64_t>, 2>> retryJob(const std::string& id) {
        // Both computers are read completely before either is written to, so a failed read leaves
        // the job as it was on both.
        std::array<std::optional<int64_t>, 2> attempts;
        std::array<SshLink*, 2> links{source_.get(), destination_.get()};
        for (size_t i = 0; i < links.size(); ++i) {
            SshLink& link = *links[i];
            auto receipt = readWorkerRecord<tr::Receipt>(link, id + std::string(tr::names::receiptSuffix),
                                                         tr::kReceiptLimit, kCommandTimeout);
            if (!receipt) return fail(receipt.error());
            auto progress = readWorkerRecord<tr::state>(link, id + std::string(tr::names::stateSuffix),
                                                        tr::kStateLimit, kCommandTimeout);
            if (!progress) return fail(progress.error());
            // The progress record can be ahead of the receipt. With receipt 2 and progress 3 the
            // next attempt is 4; going by the receipt alone would ask for attempt 3, which has
            // already begun.
            const int64_t attempt = std::max(*receipt ? (*receipt)->Attempt : 0, *progress ? (*progress)->Attempt : 0);
            // Kept for sides that completed as well: callers use it as the minimum where no new
            // attempt is asked for.
            lastAttempts_[i] = *receipt ? (*receipt)->Attempt : 0;
            // The worker never runs a completed job again; asking would
            // leave nothing to wait for.
            if (*receipt && (*receipt)->Status == tr::receipt::completed) continue;
            attempts[i] = attempt + 1;
        }
        if (gInterrupted) return fail(Error("Stopped; nothing was written"));
        for (size_t i = 0; i < links.size(); ++i) {
            if (!attempts[i]) continue;
            const std::string name = id + std::string(tr::names::retrySuffix);
            const std::string body = json::encode(tr::retryRecord{*attempts[i]});
            if (auto written = writeWorkerFile(*links[i], name, body, kCommandTimeout); !written)
                return fail(written.error());
        }
        return attempts;
    }

    Status cancelJob(const std::string& id) {
        // The file is empty, and its name carries the whole request. A failure on the source
        // returns before the destination is asked.
        const std::string name = id + std::string(tr::names::cancelSuffix);
        for (SshLink* link : {source_.get(), destination_.get()}) {
            if (auto written = writeWorkerFile(*link, name, "", kCommandTimeout); !written) return written;
        }
        return {};
    }

    // ---- a new copy ----

    int newCopy() {
        // Plans a new copy and then drives it. Up to the call of drive() the two computers are
        // only read, so each refusal on the way leaves both as they were. The profile gets its
        // first file once the free space has been checked.
        if (options_.positional.size() < 2) return usage("copy needs at least one SOURCE:PATH and a DESTINATION:DIR");
        std::string sourceName;
        std::vector<CopySource> sources;
        auto destination = splitTarget(options_.positional.back());
        if (!destination) return usage("expected DESTINATION:DIR, not \"" + options_.positional.back() + "\"");
        // An empty DIR or "." is the destination's home itself.
        const std::string into = destination->second == "." ? "" : destination->second;
        if (!into.empty() && !tr::safePath(into))
            return report("Refused: \"" + into + "\" is not a folder a copy job may write to (a clean path "
                          "inside the home, not its transfer directory)");
        for (size_t i = 0; i + 1 < options_.positional.size(); ++i) {
            auto split = splitTarget(options_.positional[i]);
            if (!split) return usage("expected SOURCE:PATH, not \"" + options_.positional[i] + "\"");
            if (i == 0) sourceName = split->first;
            if (split->first != sourceName) return usage("all sources must be on one computer");
            const std::string& path = split->second;
            if (!tr::safePath(path))
                return report("Refused: \"" + path + "\" is not a path a copy job may read (a clean path inside "
                              "the home, not its transfer directory)");
            // An item keeps its last path component: "docs/2024" copied into "old" becomes
            // "old/2024". For a path without a slash rfind() gives npos, and adding 1 wraps to 0,
            // so the whole path is the name.
            const std::string name = path.substr(path.rfind('/') + 1);
            sources.push_back(CopySource{path, into.empty() ? name : into + "/" + name});
        }
        // find lists overlapping sources twice, and the items could not be
        // told apart.
        for (const auto& a : sources) {
            for (const auto& b : sources) {
                // The slash added before comparing keeps neighbours apart: "docs" overlaps
                // "docs/a" but not "docs2". The same path given twice is caught by the equality
                // test.
                if (&a != &b && (a.path == b.path || b.path.starts_with(a.path + "/")))
                    return report("Refused: the sources \"" + a.path + "\" and \"" + b.path + "\" overlap");
            }
        }
        if (int rc = setUp(sourceName, destination->first); rc != kOK) return rc;
        if (int rc = connect(); rc != kOK) return rc;

        auto items = listSources(sources);
        // The interrupt is looked at before the error, because a command cut short by Ctrl-C also
        // fails and its error text would mislead.
        if (gInterrupted) return report("Stopped; nothing was written");
        if (!items) return report(items.error().text());
        if (items->empty()) return report("Nothing to copy");
        auto existing = lookAtDestination(into, *items, sources);
        if (gInterrupted) return report("Stopped; nothing was written");
        if (!existing) return report(existing.error().text());
        // Holds one fate per item under the same index. Those still at Fate::compare are decided
        // by the digests in the next step.
        std::vector<Fate> fates = fatesOf(*items, *existing);
        if (auto compared = compareWithDestination(*items, fates); !compared) {
            if (gInterrupted) return report("Stopped; nothing was written");
            return report(compared.error().text());
        }
        // Counted only after the comparison, which turns files of equal size but different content
        // into occupied ones.
        const size_t occupied = static_cast<size_t>(std::count(fates.begin(), fates.end(), Fate::occupied));
        if (occupied > kMaxOccupied) {
            std::string names;
            for (size_t i = 0, shown = 0; i < items->size() && shown < kShownNames; ++i) {
                if (fates[i] != Fate::occupied) continue;
                names += "\n  " + (*items)[i].Destination;
                ++shown;
            }
            return report("Refused: " + std::to_string(occupied) + " names at the destination on " +
                          destinationComputer_.Name +
                          " are taken by other files or folders, and a copy never replaces anything; move them "
                          "away or copy into another folder. The first few:" +
                          names);
        }
        // Counted now because the next line moves the items away.
        const int64_t listed = static_cast<int64_t>(items->size());
        CopyPlan plan = cutIntoJobs(std::move(*items), fates, options_.limits);
        // Nothing is left to write, so the command succeeds without creating a copy or an ID.
        if (plan.items == 0) {
            out_.info("Everything is already on " + destinationComputer_.Name + ": " +
                      plural(listed, "item", "items") + " (" + humanBytes(plan.skippedBytes) + ").");
            return kOK;
        }
        if (auto valid = validatePlan(plan); !valid) return report(valid.error().text());
        if (auto fits = checkFreeSpace(into, plan); !fits) return report(fits.error().text());
        if (gInterrupted) return report("Stopped; nothing was written");

        // The copy exists from here on, whatever happens to this command.
        auto id = newUUID();
        if (!id) return report(id.error().text());
        // Held until this function returns, and so all through drive(). Other fenn-phone processes
        // count this copy's jobs against the pair only while the lock is held.
        auto lock = CopyLock::take(profileDir_, *id);
        if (!lock) return report(lock.error().text());
        CopyPlanFile planFile{1, *id, {}};
        record_ = CopyRecord{};
        record_.ID = *id;
        record_.CreatedAt = nowMillis();
        record_.Service = sourceComputer_.Service;
        // The device IDs are what a later command connects by; the names stored below serve the
        // messages and the table of copies.
        record_.Source = sourceComputer_.DeviceID;
        record_.Destination = destinationComputer_.DeviceID;
        record_.SourceName = sourceComputer_.Name;
        record_.DestinationName = destinationComputer_.Name;
        for (const auto& s : sources) record_.Paths.push_back(s.path);
        record_.Into = into;
        record_.User = options_.user;
        // Taken up again from anywhere, the copy finds the same keys.
        for (const auto& identity : options_.identities) {
            // If no absolute path can be made, the name is kept as it was given.
            std::error_code ec;
            const auto absolute = std::filesystem::absolute(identity, ec);
            record_.Identities.push_back(ec ? identity : absolute.string());
        }
        record_.Items = plan.items;
        record_.Files = plan.files;
        record_.Bytes = plan.bytes;
        record_.SkippedItems = plan.skippedItems;
        record_.SkippedBytes = plan.skippedBytes;
        // record_.Jobs and planFile.Jobs are filled side by side, so index j means the same job in
        // both. writeJob() finds a job's items by that index, and the numbers in After point into
        // the same order.
        for (auto& job : plan.jobs) {
            CopyJob entry;
            entry.Status = std::string(copyJob::planned);
            entry.Items = static_cast<int64_t>(job.items.size());
            entry.Files = job.files;
            entry.Bytes = job.bytes;
            entry.After = job.after;
            record_.Jobs.push_back(std::move(entry));
            planFile.Jobs.push_back(std::move(job.items));
        }
        // The plan is saved before the record. A record on its own would list planned jobs whose
        // items writeJob() could not load.
        if (auto saved = saveCopyPlan(profileDir_, planFile); !saved) return report(saved.error().text());
        if (auto saved = saveCopy(profileDir_, record_); !saved) return report(saved.error().text());
        // Kept in memory so that writeJob() need not read the file just written.
        plan_ = std::move(planFile);

        out_.info("Copy " + record_.ID + ": " + plural(plan.items, "item", "items") + " (" + humanBytes(plan.bytes) +
                  ") from " + sourceComputer_.Name + " to " + destinationComputer_.Name + ", in " +
                  plural(static_cast<int64_t>(record_.Jobs.size()), "job", "jobs") + ".");
        if (plan.skippedItems > 0)
            out_.info(plural(plan.skippedItems, "item is", "items are") + " already there (" +
                      humanBytes(plan.skippedBytes) + ") and left as they are.");
        if (!plan.occupied.empty()) {
            std::string names;
            for (size_t i = 0; i < plan.occupied.size() && i < kShownNames; ++i) names += "\n  " + plan.occupied[i];
            out_.info(plural(static_cast<int64_t>(plan.occupied.size()), "name", "names") +
                      " at the destination " + (plan.occupied.size() == 1 ? "is" : "are") +
                      " taken by something else; a copy never replaces anything, so " +
                      (plan.occupied.size() == 1 ? "it fails" : "they fail") +
                      " unless cleared first:" + names);
        }
        return drive();
    }

    Result<std::vector<tr::Item>> listSources(const std::vector<CopySource>& sources) {
        // The listing is parsed while it arrives, so its raw text is not gathered first. An
        // interrupt also makes the callback return false.
        ListingReader reader(sources, source_->target().name);
        std::vector<std::string> args;
        for (const auto& s : sources) args.push_back(s.path);
        RunSpec spec;
        spec.onOutput = [&reader](std::string_view bytes) { return !gInterrupted && reader.feed(bytes); };
        spec.timeout = kListingTimeout;
        spec.stopWhen = &gInterrupted;
        auto listed = source_->run(kListScript, args, spec);
        // The reader's own error comes first: when the listing was unusable, its text says why,
        // while the result of the command says less.
        if (!reader.error().empty()) return fail(Error(reader.error()));
        if (!listed) return fail(listed.error());
        const std::string& name = source_->target().name;
        if (listed->exitCode == kNoHome) return fail(Error("No home directory on " + name));
        // find exits with a failure when some part of the sources could not be read. The copy is
        // refused then, since an incomplete listing would silently leave files out.
        if (listed->exitCode != 0) {
            std::string why = listed->err;
            while (!why.empty() && why.back() == '\n') why.pop_back();
            return fail(Error("Could not list the sources on " + name + (why.empty() ? std::string() : ":\n" + why)));
        }
        if (!reader.finish()) return fail(Error(reader.error()));
        if (reader.leftOutCount() > 0) {
            std::string names;
            for (const auto& path : reader.leftOut()) names += "\n  " + path;
            // The count covers all entries left out, while the list may hold fewer names. With 25
            // counted and 10 listed, the text ends in "and 15 more".
            if (reader.leftOutCount() > reader.leftOut().size())
                names += "\n  and " + std::to_string(reader.leftOutCount() - reader.leftOut().size()) + " more";
            out_.info("Left out " + std::to_string(reader.leftOutCount()) +
                      " entries that are neither files nor folders (links, devices, pipes, sockets):" + names);
        }
        return reader.takeItems();
    }

    // What is already at the items' destinations; refuses a missing
    // destination folder.
    Result<std::unordered_map<std::string, Existing>> lookAtDestination(const std::string& into,
                                                                        const std::vector<tr::Item>& items,
                                                                        const std::vector<CopySource>& sources) {
        DestinationReader reader(items, destination_->target().name);
        // The order is fixed by the script: the folder comes first and is shifted away, and the
        // remaining arguments are the names to look for.
        std::vector<std::string> args{into};
        for (const auto& s : sources) args.push_back(s.destination);
        RunSpec spec;
        spec.onOutput = [&reader](std::string_view bytes) { return !gInterrupted && reader.feed(bytes); };
        spec.timeout = kListingTimeout;
        spec.stopWhen = &gInterrupted;
        auto looked = destination_->run(kLookScript, args, spec);
        if (!reader.error().empty()) return fail(Error(reader.error()));
        if (!looked) return fail(looked.error());
        const std::string& name = destination_->target().name;
        // The script itself turns find's exit 1 into 0, so trouble with single entries at the
        // destination does not stop the copy here.
        switch (looked->exitCode) {
            case 0: break;
            case kNoHome: return fail(Error("No home directory on " + name));
            case kNoDestinationFolder:
                return fail(Error("Refused: there is no folder \"" + into + "\" on " + name));
            default: return fail(Error("Could not look at the destination on " + name));
        }
        if (!reader.finish()) return fail(Error(reader.error()));
        return reader.take();
    }

    // Files of the same size at both ends: skipped when their contents are
    // the same, refused by the worker otherwise.
    Status compareWithDestination(const std::vector<tr::Item>& items, std::vector<Fate>& fates) {
        // Indexes into `items`, so that each result goes back to the right entry of `fates`.
        std::vector<size_t> candidates;
        int64_t bytes = 0;
        for (size_t i = 0; i < items.size(); ++i) {
            if (fates[i] != Fate::compare) continue;
            candidates.push_back(i);
            bytes += items[i].Size;
        }
        if (candidates.empty()) return {};
        out_.info("Comparing " + plural(static_cast<int64_t>(candidates.size()), "file", "files") + " (" +
                  humanBytes(bytes) + ") already at the destination with the source...");
        const auto digestsOn = [&](SshLink& link, bool source) -> Result<std::unordered_map<std::string, std::string>> {
            RunSpec spec;
            // Paths end in NUL, as xargs -0 in the script expects, because a file name may contain
            // a line break.
            for (const size_t i : candidates) {
                spec.input += "./" + (source ? items[i].Source : items[i].Destination);
                spec.input.push_back('\0');
            }
            // Each output record holds 64 hex digits, two separator characters, the path and a
            // NUL, and the input length already counts path and NUL. For "a" and "bc" the input is
            // 4 + 5 = 9 bytes, so the limit is 9 + 136 + 1 = 146, while the output takes 141.
            spec.outLimit = spec.input.size() + 68 * candidates.size() + 1;
            spec.timeout = kDigestTimeout;
            spec.stopWhen = &gInterrupted;
            auto hashed = link.run(kDigestScript, {}, spec);
            if (!hashed) return fail(hashed.error());
            if (hashed->exitCode == kNoHome) return fail(Error("No home directory on " + link.target().name));
            if (hashed->exitCode != 0)
                return fail(Error("Could not compare the files already at the destination (sha256sum on " +
                                  link.target().name + " failed)"));
            auto parsed = parseDigests(hashed->out);
            if (!parsed) return fail(Error("Unexpected digests from " + link.target().name));
            return std::move(*parsed);
        };
        // The two computers hash at the same time, each over its own link. The other thread uses
        // local variables of this function, so its result is fetched before any return.
        auto atSource = std::async(std::launch::async, [&] { return digestsOn(*source_, true); });
        auto atDestination = digestsOn(*destination_, false);
        auto sourceDigests = atSource.get();
        if (!sourceDigests) return fail(sourceDigests.error());
        if (!atDestination) return fail(atDestination.error());
        for (const size_t i : candidates) {
            const auto s = sourceDigests->find("./" + items[i].Source);
            const auto d = atDestination->find("./" + items[i].Destination);
            // The script accepts xargs' exit 123, so a file that could not be hashed just has no
            // digest. A digest missing on either side counts as different, and the file is then
            // treated as occupied and not skipped.
            const bool same = s != sourceDigests->end() && d != atDestination->end() && s->second == d->second;
            fates[i] = same ? Fate::alreadyThere : Fate::occupied;
        }
        return {};
    }

    // Each worker runs this very check; a job it would refuse is not
    // written at all.
    Status validatePlan(const CopyPlan& plan) {
        const std::string placeholder = "00000000-0000-4000-8000-000000000000";
        const std::string ticket(43, 'A');
        const std::string key = base64Encode(std::vector<uint8_t>(32, 0), Base64::UrlRaw);
        for (const auto& job : plan.jobs) {
            const tr::Job check{1,      placeholder, sourceComputer_.DeviceID, placeholder, destinationComputer_.DeviceID,
                                std::string(tr::kRoleSource), ticket, key, job.items};
            if (!check.validate(tr::Config{sourceComputer_.Service, sourceComputer_.DeviceID, "", ""}))
                return fail(Error("Refused: the planned jobs do not pass the worker's checks"));
            // The 1024 bytes are headroom: a text that only just fits under kJobLimit is already
            // refused here, before the copy exists.
            if (static_cast<int64_t>(json::encode(check).size()) + 1024 > tr::kJobLimit)
                return fail(Error("Refused: a job's file would be larger than a worker reads (8 MiB); use a smaller "
                                  "--job-items"));
        }
        return {};
    }

    Status checkFreeSpace(const std::string& into, const CopyPlan& plan) {
        // Refuses a copy that would not fit, before any record of it is made. An empty `into`
        // makes the script measure the file system of the home.
        RunSpec spec;
        spec.outLimit = 64;
        spec.timeout = kCommandTimeout;
        auto asked = destination_->run(kFreeSpaceScript, {into}, spec);
        const std::string& name = destination_->target().name;
        if (!asked) return fail(asked.error());
        if (asked->exitCode == kNoHome) return fail(Error("No home directory on " + name));
        // A stat that failed and an answer that cannot be parsed end in the same error, so the
        // copy does not go ahead without knowing the space.
        const auto free = asked->exitCode == 0 ? parseFreeSpace(asked->out) : std::nullopt;
        if (!free) return fail(Error("Could not learn the free space on " + name + " (stat -f)"));
        const int64_t needed = spaceNeeded(plan, free->blockSize);
        const int64_t margin = spaceMargin(needed, *free);
        // The margin has to fit too: with 10 GiB needed, a margin of 1 GiB and 10.5 GiB free the
        // copy is refused, though the files alone would fit.
        if (needed + margin <= free->bytes()) return {};
        const std::string where = into.empty() ? "the home folder" : "\"" + into + "\"";
        return fail(Error("Refused: the copy needs " + humanBytes(needed + margin) + " on " + name + " (" +
                          humanBytes(needed) + " of files and folders, and " + humanBytes(margin) +
                          " kept free), but the file system of " + where + " has " + humanBytes(free->bytes()) +
                          " free"));
    }

    // ---- a copy by its ID ----

    int copyCommand() {
        // Held until the command ends, so that no second process that takes this lock drives the
        // same copy and writes its jobs twice.
        auto lock = CopyLock::take(profileDir_, record_.ID);
        if (!lock) return report(lock.error().text());
        // What the command line gives wins; otherwise the account and keys of the original command
        // are used again.
        if (options_.user.empty()) options_.user = record_.User;
        if (options_.identities.empty()) options_.identities = record_.Identities;
        if (int rc = setUp(record_.Source, record_.Destination); rc != kOK) return rc;
        if (int rc = connect(); rc != kOK) return rc;
        // Has to come before the three actions: poll(), cancelCopy() and retryCopy() deal with
        // "written" jobs and would pass over one still marked "writing".
        if (auto resolved = resolveWriting(); !resolved) return report(resolved.error().text());
        if (options_.mode == "--follow") return drive();
        if (options_.mode == "--cancel") return cancelCopy();
        return retryCopy();
    }

    int cancelCopy() {
        // Saved before any cancel request goes out. If a computer then cannot be reached, the
        // record already says that no further job may be written, and the command can be given
        // again.
        record_.Cancelled = true;
        int64_t unwritten = 0, running = 0;
        for (auto& job : record_.Jobs) {
            // A planned job has no files on either computer, so marking it is enough.
            if (job.Status == copyJob::planned) {
                job.Status = std::string(copyJob::cancelled);
                ++unwritten;
            }
        }
        if (auto saved = saveCopy(profileDir_, record_); !saved) return report(saved.error().text());
        for (const auto& job : record_.Jobs) {
            // These jobs keep the status "written" until their receipts show the end; settle()
            // records that when the copy is next followed.
            if (job.Status != copyJob::written) continue;
            if (auto cancelled = cancelJob(job.ID); !cancelled) return report(cancelled.error().text());
            ++running;
        }
        removeCopyPlan(profileDir_, record_.ID);
        out_.info("Asked " + sourceComputer_.Name + " and " + destinationComputer_.Name + " to cancel copy " +
                  record_.ID + ": " + plural(running, "job stops", "jobs stop") + ", and " +
                  plural(unwritten, "job", "jobs") + " not yet written will not be.");
        return kOK;
    }

    // Every job that ended in "attention", or waits, gets a new attempt,
    // and what waited for them is written once they completed.
    int retryCopy() {
        // Reads the present state first, since jobs may have ended while nobody followed the copy.
        // Those that failed meanwhile are still "written" in the record and reach "attention" only
        // through settle().
        if (auto polled = poll(); !polled) return report(polled.error().text());
        if (auto settled = settle(); !settled) return report(settled.error().text());
        std::vector<size_t> again;
        for (size_t j = 0; j < record_.Jobs.size(); ++j) {
            const CopyJob& job = record_.Jobs[j];
            bool waiting = false;
            if (auto it = live_.find(j); it != live_.end()) {
                // A job can have "attention" on one side while the other has not ended. settle()
                // leaves it "written" then, so the receipts themselves are looked at as well.
                for (const auto* r : {&it->second.source, &it->second.destination})
                    waiting = waiting || (*r && ((*r)->Status == tr::receipt::waiting ||
                                                 (*r)->Status == tr::receipt::attention));
            }
            if (job.Status == copyJob::attention || (job.Status == copyJob::written && waiting)) again.push_back(j);
        }
        // There is nothing to ask for, but the copy may still have jobs running or planned, so it
        // is followed as with --follow.
        if (again.empty()) {
            out_.info("Copy " + record_.ID + " has no job that ended in \"attention\" or waits.");
            return drive();
        }
        size_t asked = 0;
        for (const size_t j : again) {
            // Leaving the loop still ends in drive(), which stops at once on the interrupt and
            // prints how to go on.
            if (gInterrupted) break;
            CopyJob& job = record_.Jobs[j];
            auto attempts = retryJob(job.ID);
            if (!attempts && gInterrupted) break;
            if (!attempts) return report(attempts.error().text());
            ++asked;
            // The lowest attempt poll() accepts from each side. A side that had completed is not
            // asked again, so its existing receipt must go on counting.
            job.SourceAttempt = (*attempts)[0].value_or(lastAttempts_[0]);
            job.DestinationAttempt = (*attempts)[1].value_or(lastAttempts_[1]);
            job.Status = std::string(copyJob::written);
            job.Error.clear();
            job.FailedSource.clear();
            job.FailedDestination.clear();
            // Drops the receipts of the failed attempt. If they stayed, slotFree() would see an
            // ended job and its place could be given to another.
            live_[j] = LiveJob{};
            // Saved after each job, so an interrupt between two jobs does not lose the attempts
            // already asked for.
            if (auto saved = saveCopy(profileDir_, record_); !saved) return report(saved.error().text());
        }
        out_.info("Asked " + sourceComputer_.Name + " and " + destinationComputer_.Name + " to try " +
                  plural(static_cast<int64_t>(asked), "job", "jobs") + " of copy " + record_.ID + " again.");
        return drive();
    }

    int listFailed() {
        // Shows the failures as they were last recorded, without asking the computers. Finding
        // some is not an error of this command, so it still returns kOK.
        auto found = loadCopy(profileDir_, options_.id);
        if (!found) return report(found.error().text());
        if (!*found) return report("No copy " + options_.id + " in this profile (see \"fenn-phone copies\")");
        record_ = std::move(**found);
        const auto failures = failedItems();
        if (out_.json()) {
            out_.record(summaryRecord());
            return kOK;
        }
        if (failures.empty()) {
            out_.info("No failed items in copy " + record_.ID + ".");
            return kOK;
        }
        printFailures(failures);
        return kOK;
    }

    // A job caught being written when its command ended: kept if both
    // computers hold it, else taken back (its lone half cancelled) to be
    // written anew with a fresh ticket.
    Status resolveWriting() {
        bool changed = false;
        for (auto& job : record_.Jobs) {
            if (job.Status != copyJob::writing) continue;
            const std::string name = job.ID + std::string(tr::names::jobSuffix);
            std::array<bool, 2> holds{};
            std::array<SshLink*, 2> links{source_.get(), destination_.get()};
            for (size_t i = 0; i < links.size(); ++i) {
                auto found = readWorkerFile(*links[i], name, 0, kCommandTimeout);
                if (!found) return fail(found.error());
                holds[i] = found->has_value();
            }
            if (holds[0] && holds[1]) {
                job.Status = std::string(copyJob::written);
            } else {
                for (size_t i = 0; i < links.size(); ++i) {
                    // If this request fails the function returns without saving, so the job stays
                    // "writing" on disk and is looked at again next time.
                    if (!holds[i]) continue;
                    if (auto cancelled = writeWorkerFile(*links[i], job.ID + std::string(tr::names::cancelSuffix), "",
                                                         kCommandTimeout);
                        !cancelled)
                        return fail(cancelled.error());
                }
                // Without its ID the job counts as not written. writeJob() gives it the ID of a
                // new ticket, so the cancelled half has nothing in common with the new job.
                job.Status = std::string(copyJob::planned);
                job.ID.clear();
            }
            changed = true;
        }
        if (!changed) return {};
        return saveCopy(profileDir_, record_);
    }

    // ---- driving a copy ----

    bool ready(const CopyJob& job) const {
        // A job without predecessors is ready at once. With After {0, 2} it waits until jobs 0 and
        // 2 have completed; one that ended in "attention" holds it back. An index outside the list
        // makes the job unready and is not used to read the list.
        return job.Status == copyJob::planned && std::all_of(job.After.begin(), job.After.end(), [&](int64_t k) {
                   return k >= 0 && size_t(k) < record_.Jobs.size() && record_.Jobs[size_t(k)].Status == copyJob::completed;
               });
    }

    // Whether a written job no longer counts against the pair's jobs: its
    // destination has ended (the source ends with it), or its source gave up.
    bool slotFree(size_t j) const {
        const auto it = live_.find(j);
        // No look at the job yet, so it is assumed to be running.
        if (it == live_.end()) return false;
        const LiveJob& live = it->second;
        if (live.destination && live.destination->isFinal()) return true;
        // A source that completed does not free the place alone, because the destination may still
        // be finishing.
        return live.source && live.source->isFinal() && live.source->Status != tr::receipt::completed;
    }

    size_t pendingHere() const {
        size_t n = 0;
        for (size_t j = 0; j < record_.Jobs.size(); ++j) {
            const auto& status = record_.Jobs[j].Status;
            // A job being written counts too, as its files may already be on one of the computers.
            if (status == copyJob::writing || (status == copyJob::written && !slotFree(j))) ++n;
        }
        return n;
    }

    // Jobs of other copies between the same two computers, followed now by
    // another fenn-phone.
    size_t pendingElsewhere() const {
        size_t n = 0;
        std::error_code ec;
        // With an error code given, a directory that cannot be opened is treated as empty and does
        // not throw.
        for (const auto& entry : std::filesystem::directory_iterator(copiesDirectory(profileDir_), ec)) {
            const std::string name = entry.path().filename().string();
            // 36 characters of ID and 5 of ".json" make 41; other files in the directory are
            // passed over.
            if (name.size() != 41 || !name.ends_with(".json")) continue;
            const std::string id = name.substr(0, 36);
            if (id == record_.ID || !isDeviceID(id) || !CopyLock::held(profileDir_, id)) continue;
            auto other = loadCopy(profileDir_, id);
            if (!other || !*other) continue;
            // Direction does not matter: a copy from B to A shares the same two computers as one
            // from A to B.
            const bool samePair = ((*other)->Source == record_.Source && (*other)->Destination == record_.Destination) ||
                                  ((*other)->Source == record_.Destination && (*other)->Destination == record_.Source);
            if (!samePair) continue;
            // The other copy's receipts are not known here, so a job of it counts until the
            // process following it has recorded its end.
            for (const auto& job : (*other)->Jobs)
                n += job.Status == copyJob::writing || job.Status == copyJob::written ? 1 : 0;
        }
        return n;
    }

    // Reads the receipts of every written job on both computers at once.
    Status poll() {
        // watched[k], names[k] and entry k of each answer belong to the same job; the loops below
        // rely on that common index.
        std::vector<size_t> watched;
        std::vector<std::string> names;
        for (size_t j = 0; j < record_.Jobs.size(); ++j) {
            if (record_.Jobs[j].Status != copyJob::written) continue;
            watched.push_back(j);
            names.push_back(record_.Jobs[j].ID + std::string(tr::names::receiptSuffix));
        }
        if (watched.empty()) return {};
        const auto readOn = [&](SshLink* link) { return readWorkerFiles(*link, names, tr::kReceiptLimit, kPollTimeout); };
        // Both computers are asked at once, so a round takes as long as the slower one and not as
        // long as both together. The thread reads `names`, so its result is fetched before this
        // function can return.
        auto atSource = std::async(std::launch::async, readOn, source_.get());
        auto atDestination = readOn(destination_.get());
        auto fromSource = atSource.get();
        std::array<Result<std::vector<WorkerFile>>*, 2> answers{&fromSource, &atDestination};
        std::array<SshLink*, 2> links{source_.get(), destination_.get()};
        for (size_t side = 0; side < 2; ++side) {
            Result<std::vector<WorkerFile>>& answer = *answers[side];
            problems_[side].clear();
            if (!answer) {
                // A passing failure shows until the next look; a transfer
                // directory that cannot be used stays so.
                if (is(answer.error(), errTransferDirectoryRefused)) return fail(answer.error());
                // live_ is left alone for this side, so the last known receipts stay in use until
                // the computer answers again.
                problems_[side] = links[side]->target().name + ": " + answer.error().text();
                continue;
            }
            for (size_t k = 0; k < watched.size(); ++k) {
                const CopyJob& job = record_.Jobs[watched[k]];
                const WorkerFile& file = (*answer)[k];
                std::optional<tr::Receipt> receipt;
                if (file.kind == WorkerFile::Kind::present) {
                    tr::Receipt r;
                    // A receipt that names another job, or an earlier
                    // attempt, is no receipt of the one awaited.
                    const int64_t minimum = side == 0 ? job.SourceAttempt : job.DestinationAttempt;
                    const bool decoded =
                        static_cast<int64_t>(file.bytes.size()) <= tr::kReceiptLimit && json::decode(file.bytes, r);
                    if (!decoded)
                        problems_[side] = names[k] + " on " + links[side]->target().name + " is unreadable";
                    else if (lower(r.ID) == job.ID && r.Attempt >= minimum)
                        receipt = std::move(r);
                } else if (file.kind == WorkerFile::Kind::notPlain) {
                    problems_[side] = names[k] + " on " + links[side]->target().name + " is not a plain file";
                }
                // Replaced after each answer, also with nothing when the receipt is missing,
                // unreadable or too old. live_ therefore shows what the last successful look
                // found, not the best receipt seen so far.
                LiveJob& live = live_[watched[k]];
                (side == 0 ? live.source : live.destination) = std::move(receipt);
            }
        }
        return {};
    }

    // Records the jobs whose two receipts have ended.
    Status settle() {
        // Needs a poll() beforehand, as it judges by the receipts in live_. What it records frees
        // places for further jobs and lets those waiting in After become ready.
        bool changed = false;
        for (size_t j = 0; j < record_.Jobs.size(); ++j) {
            CopyJob& job = record_.Jobs[j];
            if (job.Status != copyJob::written) continue;
            const auto it = live_.find(j);
            if (it == live_.end()) continue;
            const LiveJob& live = it->second;
            // One side alone is not enough: the other may still be working, and its error text may
            // be the one worth keeping.
            if (!live.source || !live.destination || !live.source->isFinal() || !live.destination->isFinal())
                continue;
            const tr::Receipt& d = *live.destination;
            const tr::Receipt& s = *live.source;
            // Receipts are written elsewhere, so their counts are capped at the job's size;
            // otherwise the totals could pass 100 percent.
            job.DoneItems = std::min(d.CompletedItems, job.Items);
            job.DoneBytes = std::min(d.Bytes, job.Bytes);
            // The destination decides. If it completed, the job did, whatever the source's final
            // status says.
            if (d.Status == tr::receipt::completed) {
                // Every item is on the destination.
                job.Status = std::string(copyJob::completed);
                job.DoneItems = job.Items;
                job.DoneBytes = job.Bytes;
                job.Error.clear();
            } else if (d.Status == tr::receipt::attention || s.Status == tr::receipt::attention) {
                job.Status = std::string(copyJob::attention);
                // The destination's error is preferred when it is the one needing attention and
                // gives a text; otherwise the source's is shown, which may be empty.
                job.Error = d.Status == tr::receipt::attention && !d.Error.empty() ? d.Error : s.Error;
                // A job whose failed item cannot be found keeps both names empty, and
                // printFailures() then shows the job's ID.
                if (auto stopped = stoppedAt(job.ID)) {
                    job.FailedSource = stopped->first;
                    job.FailedDestination = stopped->second;
                }
            } else {
                job.Status = std::string(copyJob::cancelled);
                job.Error = d.Error.empty() ? s.Error : d.Error;
            }
            // `live`, `d` and `s` all refer into this entry, so nothing may use them after this
            // line.
            live_.erase(it);
            changed = true;
        }
        if (!changed) return {};
        return saveCopy(profileDir_, record_);
    }

    // The item a job stopped at: the first of its items the destination's
    // progress record does not hold as completed.
    std::optional<std::pair<std::string, std::string>> stoppedAt(const std::string& id) {
        auto job = readWorkerRecord<tr::Job>(*destination_, id + std::string(tr::names::jobSuffix), tr::kJobLimit,
                                             kCommandTimeout);
        // A failed read only costs the name of the item; the job is recorded as failed all the
        // same.
        if (!job || !*job) return std::nullopt;
        auto progress = readWorkerRecord<tr::state>(*destination_, id + std::string(tr::names::stateSuffix),
                                                    tr::kStateLimit, kCommandTimeout);
        if (!progress) return std::nullopt;
        const tr::state empty;
        // Without a progress record no item counts as completed, so the first item of the job is
        // given.
        const tr::state& st = *progress ? **progress : empty;
        for (const auto& item : (*job)->Items) {
            const auto it = st.Items.find(item.ID);
            if (it == st.Items.end() || it->second.Status != tr::item::completed)
                return std::pair{item.Source, item.Destination};
        }
        return std::nullopt;
    }

    // Writes job `j`: a fresh ticket and key, the destination's half, then
    // the source's. A job caught half written is recorded as "writing".
    Status writeJob(size_t j) {
        // Loaded on first need. In a new copy newCopy() has already set it; when a copy is taken
        // up again it comes from the profile.
        if (!plan_) {
            auto loaded = loadCopyPlan(profileDir_, record_.ID);
            if (!loaded) return fail(loaded.error());
            plan_ = std::move(*loaded);
        }
        // Plan and record are separate files that must agree on the job numbers, so the index is
        // checked before it is used.
        if (j >= plan_->Jobs.size()) return fail(Error("The plan of copy " + record_.ID + " is damaged"));
        auto ticket = askTicket(profile_, sourceComputer_, destinationComputer_);
        if (!ticket) return fail(ticket.error());
        unsigned char keyBytes[32];
        // Each job gets a key of its own, and both halves carry the same one.
        if (auto ok = randomBytes(keyBytes, sizeof keyBytes); !ok) return fail(ok.error());
        const std::string key = base64Encode(std::span<const uint8_t>(keyBytes, sizeof keyBytes), Base64::UrlRaw);
        // Builds one half. Each side has its own device ID, PeerID and role and names the other
        // computer, while job ID, ticket, key and items are equal in both.
        const auto jobFor = [&](const Computer& self, const Computer& other, const TicketSide& side,
                                std::string_view role) {
            return tr::Job{1, ticket->JobID, self.DeviceID, side.PeerID, other.DeviceID, std::string(role),
                           ticket->Ticket, key, plan_->Jobs[j]};
        };
        const tr::Job sourceJob = jobFor(sourceComputer_, destinationComputer_, ticket->Source, tr::kRoleSource);
        const tr::Job destinationJob =
            jobFor(destinationComputer_, sourceComputer_, ticket->Destination, tr::kRoleDestination);
        // Both halves are checked before either is written, so a refusal here leaves no file on a
        // computer and the job still planned.
        for (const tr::Job* job : {&sourceJob, &destinationJob}) {
            if (!job->validate(tr::Config{sourceComputer_.Service, job->DeviceID, "", ""}))
                return fail(Error("Refused: a planned job does not pass the worker's checks"));
        }
        const std::string sourceText = json::encode(sourceJob);
        const std::string destinationText = json::encode(destinationJob);
        CopyJob& entry = record_.Jobs[j];
        entry.ID = ticket->JobID;
        entry.Status = std::string(copyJob::writing);
        // A new job has no earlier attempts, so the first receipt found for it is accepted.
        entry.SourceAttempt = entry.DestinationAttempt = 0;
        // The ID must be on disk before the first file goes out. If the program ends between the
        // two writes, resolveWriting() needs it to look for the halves.
        if (auto saved = saveCopy(profileDir_, record_); !saved) return saved;

        const std::string jobName = ticket->JobID + std::string(tr::names::jobSuffix);
        if (auto written = writeWorkerFile(*destination_, jobName, destinationText, kCommandTimeout); !written) {
            // Put back to "planned", which is also how writeMore() recognises that the job may be
            // tried again.
            entry.Status = std::string(copyJob::planned);
            entry.ID.clear();
            (void)saveCopy(profileDir_, record_);
            return written;
        }
        if (auto written = writeWorkerFile(*source_, jobName, sourceText, kCommandTimeout); !written) {
            // A lone half of a job would wait for its other computer forever.
            const std::string cancelName = ticket->JobID + std::string(tr::names::cancelSuffix);
            // Only when the cancel request arrived is the job planned again. If that fails too it
            // stays "writing" with its ID, and resolveWriting() deals with the lone half when the
            // copy is next taken up.
            if (writeWorkerFile(*destination_, cancelName, "", kCommandTimeout)) {
                entry.Status = std::string(copyJob::planned);
                entry.ID.clear();
            }
            (void)saveCopy(profileDir_, record_);
            return written;
        }
        // Saved with the next change: a job found "writing" is looked for
        // on both computers before anything else.
        entry.Status = std::string(copyJob::written);
        // An entry without receipts counts as running, so the job takes up a place from this
        // moment.
        live_[j] = LiveJob{};
        return {};
    }

    // Writes ready jobs while the pair has room for them.
    Status writeMore() {
        // After a failed write nothing is tried until the pause is over, although drive() calls
        // this in each of its rounds.
        if (record_.Cancelled || Clock::now() < ticketRetryAt_) return {};
        for (size_t j = 0; j < record_.Jobs.size() && !gInterrupted; ++j) {
            if (!ready(record_.Jobs[j])) continue;
            const size_t here = pendingHere();
            // This copy alone fills the pair, so neither the lock nor a look at the other copies
            // is needed.
            if (here >= kJobsPerPair) return {};
            // Held over the counting and the writing, and given back after each job. Without it
            // two processes could both see the last free place and both fill it.
            auto pairLock = CopyLock::pair(profileDir_, record_.Source, record_.Destination);
            if (!pairLock) return fail(pairLock.error());
            // With 2 jobs here and 1 elsewhere one more may be written; the next round of the loop
            // then counts 3 + 1 = 4 and stops.
            if (here + pendingElsewhere() >= kJobsPerPair) return {};
            if (auto written = writeJob(j); !written) {
                // The service may refuse new jobs while too many have not
                // ended: try again once some of this copy's end.
                if (record_.Jobs[j].Status == copyJob::planned && here > 0) {
                    waitingFor_ = written.error().text();
                    ticketRetryAt_ = Clock::now() + kTicketRetry;
                    return {};
                }
                return written;
            }
            waitingFor_.clear();
        }
        // Once every job is written the plan is no longer needed.
        if (!planRemoved_ && std::none_of(record_.Jobs.begin(), record_.Jobs.end(), [](const CopyJob& job) {
                return job.Status == copyJob::planned || job.Status == copyJob::writing;
            })) {
            plan_.reset();
            removeCopyPlan(profileDir_, record_.ID);
            // Keeps the removal from being repeated in each later round.
            planRemoved_ = true;
        }
        return {};
    }

    CopyTotals totals() const {
        // Adds up what the display shows. Progress is taken from the destination's receipts, as
        // that is where the items arrive.
        CopyTotals t;
        t.totalItems = record_.Items;
        t.totalFiles = record_.Files;
        t.totalBytes = record_.Bytes;
        for (size_t j = 0; j < record_.Jobs.size(); ++j) {
            const CopyJob& job = record_.Jobs[j];
            int64_t items = 0, bytes = 0;
            if (job.Status == copyJob::completed) {
                items = job.Items;
                bytes = job.Bytes;
            } else if (job.Status == copyJob::written) {
                // Until a retried job's new receipt comes, what its last
                // attempt did.
                items = job.DoneItems;
                bytes = job.DoneBytes;
                const auto it = live_.find(j);
                if (it != live_.end() && it->second.destination) {
                    items = std::min(it->second.destination->CompletedItems, job.Items);
                    bytes = std::min(it->second.destination->Bytes, job.Bytes);
                }
            } else {
                items = job.DoneItems;
                bytes = job.DoneBytes;
            }
            // In a job of 10 items with 7 files, the first 3 items are folders: 5 items done mean
            // 2 files, and 2 items done give -1, raised to 0.
            t.items += items;
            // Within a job folders come before files.
            t.files += std::clamp<int64_t>(items - (job.Items - job.Files), 0, job.Files);
            t.bytes += bytes;
        }
        return t;
    }

    void show(const RateMeter& meter) {
        const CopyTotals t = totals();
        if (out_.json()) {
            ProgressRecord r = progressRecord(record_.ID, t, meter);
            r.Jobs = static_cast<int64_t>(record_.Jobs.size());
            for (const auto& job : record_.Jobs) {
                // A planned job is in neither count, so Jobs less the two numbers is what is still
                // to be written.
                if (job.Status == copyJob::written || job.Status == copyJob::writing) ++r.JobsRunning;
                if (job.Status == copyJob::completed || job.Status == copyJob::attention ||
                    job.Status == copyJob::cancelled)
                    ++r.JobsEnded;
            }
            out_.record(r);
            return;
        }
        std::string line = progressLine(t, meter);
        std::string notes;
        for (const auto& problem : problems_) {
            if (!problem.empty()) notes += "  (" + terminalSafe(problem) + ")";
        }
        if (!waitingFor_.empty()) notes += "  (" + terminalSafe(waitingFor_) + ")";
        // The notes are part of the figures but the rate is not, so a log gets a line when a
        // problem appears or passes, and none merely because the speed changed.
        const std::string figures = std::to_string(t.files) + " " + std::to_string(t.bytes) + notes;
        out_.progress(line + notes, figures);
    }

    // Writes the copy's jobs as room allows and follows them until every
    // job has ended or waits for one that failed; then the summary.
    int drive() {
        // Each round reads receipts, records ended jobs and then writes new ones. In that order a
        // job ending frees its place, and may release those waiting for it, within the same round.
        RateMeter meter(kRateWindow);
        auto lastShown = Clock::time_point();
        std::optional<Error> stopped;
        while (!gInterrupted) {
            const auto round = Clock::now();
            if (auto polled = poll(); !polled) {
                stopped = polled.error();
                break;
            }
            if (gInterrupted) break;
            if (auto settled = settle(); !settled) {
                stopped = settled.error();
                break;
            }
            if (auto wrote = writeMore(); !wrote) {
                stopped = wrote.error();
                break;
            }
            const CopyTotals t = totals();
            meter.add(Clock::now(), t.files, t.bytes);
            // False when all jobs have ended or the planned ones wait for a job that did not
            // complete. A cancelled copy writes nothing more, so its ready jobs do not keep the
            // loop going.
            const bool moving = std::any_of(record_.Jobs.begin(), record_.Jobs.end(), [&](const CopyJob& job) {
                return job.Status == copyJob::written || job.Status == copyJob::writing ||
                       (!record_.Cancelled && ready(job));
            });
            // The last round is shown regardless of the interval, so the final figures do appear.
            if (!moving || Clock::now() - lastShown >= kShowInterval) {
                show(meter);
                lastShown = Clock::now();
            }
            if (!moving) break;
            // Counted from the start of the round: after a slow poll the next one follows without
            // a further wait.
            sleepUntil(round + kPollInterval);
        }
        out_.endLine();
        // Catches changes made since the last save, such as a job just marked "written". An error
        // that already stopped the loop is not replaced by one from saving.
        if (auto saved = saveCopy(profileDir_, record_); !saved && !stopped) stopped = saved.error();
        const std::string resume = profileArgument() + " copy --follow " + record_.ID;
        if (stopped || gInterrupted) {
            int64_t running = 0, unwritten = 0;
            for (const auto& job : record_.Jobs) {
                running += job.Status == copyJob::written || job.Status == copyJob::writing ? 1 : 0;
                // Jobs already written are carried out without this program, but a planned one is
                // written only by a running drive(), so the two are reported apart.
                unwritten += job.Status == copyJob::planned ? 1 : 0;
            }
            if (stopped) (void)out_.error(stopped->text());
            std::string text = std::string(stopped ? "Stopped" : "Stopped following") + "; " +
                               plural(running, "job goes", "jobs go") + " on";
            if (unwritten > 0)
                text += ", and " + std::to_string(unwritten) + " more " + (unwritten == 1 ? "is" : "are") +
                        " written while the copy is followed";
            std::fprintf(stderr, "%s. Follow it again with:\n  %s\n", text.c_str(), terminalSafe(resume).c_str());
            return kFailed;
        }
        return summarize();
    }

    // ---- the summary ----

    std::vector<FailedItem> failedItems() const {
        // One entry for each job in "attention": a job is recorded with the single item it stopped
        // at, not with all those it left undone.
        std::vector<FailedItem> failures;
        for (const auto& job : record_.Jobs) {
            if (job.Status != copyJob::attention) continue;
            failures.push_back(FailedItem{job.FailedSource, job.FailedDestination, job.ID, job.Error});
        }
        return failures;
    }

    SummaryRecord summaryRecord() const {
        SummaryRecord s;
        s.Copy = record_.ID;
        s.Status = record_.status();
        for (const auto& job : record_.Jobs) {
            const bool done = job.Status == copyJob::completed;
            s.Copied += done ? job.Items : job.DoneItems;
            s.CopiedBytes += done ? job.Bytes : job.DoneBytes;
        }
        s.AlreadyThere = record_.SkippedItems;
        s.Failures = failedItems();
        s.Failed = static_cast<int64_t>(s.Failures.size());
        // What remains after the copied and the failed items. Of 100 items with 60 copied and 1
        // failed, 39 were not copied, because their job stopped early or was not written.
        s.NotCopied = std::max<int64_t>(0, record_.Items - s.Copied - s.Failed);
        return s;
    }

    void printFailures(const std::vector<FailedItem>& failures) {
        std::string text = "Failed:";
        for (const auto& f : failures) {
            // Without a recorded item the job's ID is the only thing left to name.
            const std::string what =
                f.Source.empty() ? "job " + f.Job : f.Source + " -> " + record_.DestinationName + ":" + f.Destination;
            text += "\n  " + what + ": " + (f.Error.empty() ? std::string("(no text)") : f.Error);
        }
        out_.info(text);
    }

    int summarize() {
        // The exit status is kOK only for a copy whose status is "completed"; cancelled and partly
        // failed copies both give kFailed, in JSON as in text.
        const SummaryRecord s = summaryRecord();
        if (out_.json()) {
            out_.record(s);
            return s.Status == "completed" ? kOK : kFailed;
        }
        std::string line = "Copy " + record_.ID + ": " + plural(s.Copied, "item", "items") + " copied (" +
                           humanBytes(s.CopiedBytes) + "), " + std::to_string(s.AlreadyThere) + " already there, " +
                           std::to_string(s.Failed) + " failed";
        if (s.NotCopied > 0) line += ", " + std::to_string(s.NotCopied) + " not copied";
        out_.info(line + ".");
        if (!s.Failures.empty()) printFailures(s.Failures);
        if (s.Status == "completed") {
            out_.info("Copy completed.");
            return kOK;
        }
        if (s.Status == "cancelled") {
            out_.info("Copy cancelled.");
        } else {
            out_.info("Once the failed items are cleared, try them again with:\n  " + profileArgument() +
                      " copy --retry " + record_.ID);
        }
        return kFailed;
    }

    std::string profileDir_;
    // Declared before out_, which is built from options_.json; members are initialised in the
    // order of their declaration.
    Options options_;
    Output out_;
    bool limitsGiven_ = false;
    Profile profile_;
    Computer sourceComputer_, destinationComputer_;
    Scratch scratch_;  // outlives the links, whose sockets live in it
    // Empty until connect() has succeeded.
    std::unique_ptr<SshLink> source_, destination_;
    // The attempt in each side's receipt, source first, as the last retryJob() read it.
    std::array<int64_t, 2> lastAttempts_{};

    CopyRecord record_;
    // The items of each job, held only while jobs remain to be written.
    std::optional<CopyPlanFile> plan_;
    // Keyed by the index in record_.Jobs. A written job without an entry has not been looked at
    // yet.
    std::map<size_t, LiveJob> live_;
    // The reading problem of each side at the last look, source first. It is only shown and does
    // not change any job's state.
    std::array<std::string, 2> problems_;
    // Why the last attempt to write a job has to be repeated; shown beside the progress until a
    // job is written.
    std::string waitingFor_;
    Clock::time_point ticketRetryAt_{};
    bool planRemoved_ = false;
};

}  // namespace

// Parses the arguments and runs the command. An option that needs a value takes the next argument
// whatever it looks like, so "--user --json" sets the user to "--json". After "--" everything is
// positional, and so is a lone "-".
int copy(const std::string& profileDir, const std::vector<std::string>& args) {
    Options options;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (optionsEnded || !a.starts_with("-") || a == "-") {
            options.positional.push_back(a);
        } else if (a == "--") {
            optionsEnded = true;
        } else if (a == "--json") {
            options.json = true;
        } else if (a == "--user" || a == "--identity" || a == "--follow" || a == "--retry" || a == "--cancel" ||
                   a == "--failed" || a == "--job-items" || a == "--job-bytes") {
            if (i + 1 >= args.size()) return usage(a + " needs a value");
            const std::string& value = args[++i];
            if (a == "--user") {
                options.user = value;
            } else if (a == "--identity") {
                options.identities.push_back(value);
            } else if (a == "--job-items") {
                const auto n = parseSize(value);
                // parseSize() would read "2K" as 2048, but a number of items takes no suffix, so
                // the text must consist of digits alone.
                if (!n || *n < 1 || *n > kMaxJobItemsOption || value.find_first_not_of("0123456789") != std::string::npos)
                    return usage("--job-items takes a number of items from 1 to " + std::to_string(kMaxJobItemsOption));
                options.limits.items = static_cast<size_t>(*n);
            } else if (a == "--job-bytes") {
                const auto n = parseSize(value);
                if (!n || *n < 1) return usage("--job-bytes takes a size in bytes (or with K, M, G or T)");
                options.limits.bytes = *n;
            } else {
                // Giving the same one twice is refused as well, since options.id holds a single
                // ID.
                if (!options.mode.empty()) return usage("give only one of --follow, --retry, --cancel and --failed");
                options.mode = a;
                options.id = value;
            }
        } else {
            return usage("unknown option \"" + a + "\"");
        }
    }
    // An empty user normally means that the option was not given and each computer's own account
    // is used. An explicit --user "" is refused so that it does not quietly mean the same.
    if (options.user.empty() && std::find(args.begin(), args.end(), "--user") != args.end())
        return usage("--user takes an account name");

    // Ctrl-C stops following (the copy itself goes on) and still closes the
    // SSH connections and removes the private directory.
    stopOnSignals();
    // Looked up in the arguments because the limits have a value even when nobody set them, so
    // options.limits cannot tell whether they were asked for.
    const bool limitsGiven = std::find(args.begin(), args.end(), "--job-items") != args.end() ||
                             std::find(args.begin(), args.end(), "--job-bytes") != args.end();
    return CopyCommand(profileDir, std::move(options), limitsGiven).run();
}

// Prints a table of the copies known to the profile, from the saved records alone and without
// asking any computer.
int copies(const std::string& profileDir, const std::vector<std::string>& args) {
    bool exactBytes = false;
    for (const auto& a : args) {
        if (a != "--bytes") return usage("copies takes only --bytes");
        exactBytes = true;
    }
    std::vector<std::string> unreadable;
    const auto all = listCopies(profileDir, &unreadable);
    int rc = kOK;
    // An unreadable record makes the exit status that of a failure, but the readable copies are
    // still listed.
    for (const auto& text : unreadable) rc = report(text);
    if (all.empty() && rc == kOK) std::printf("No copies.\n");
    std::vector<std::vector<std::string>> rows;
    for (const auto& c : all) {
        int64_t done = 0, bytes = 0;
        for (const auto& job : c.Jobs) {
            // The counts of an unfinished job are those recorded when it last ended, so a job
            // running now adds nothing yet, or only what its previous attempt did.
            const bool completed = job.Status == copyJob::completed;
            done += completed ? job.Items : job.DoneItems;
            bytes += completed ? job.Bytes : job.DoneBytes;
        }
        std::string status = c.status();
        // The lock tells whether some process has hold of the copy at this moment; the record
        // itself does not keep that.
        if (CopyLock::held(profileDir, c.ID)) status += " (followed now)";
        std::string paths;
        for (const auto& p : c.Paths) paths += (paths.empty() ? "" : " ") + terminalSafe(p);
        // CreatedAt is in milliseconds, and localTime() is given seconds.
        rows.push_back({c.ID, status, localTime(c.CreatedAt / 1000), std::to_string(done) + "/" + std::to_string(c.Items),
                        shownBytes(bytes, exactBytes) + "/" + shownBytes(c.Bytes, exactBytes),
                        terminalSafe(c.SourceName) + ":" + paths + " -> " + terminalSafe(c.DestinationName) + ":" +
                            terminalSafe(c.Into.empty() ? "." : c.Into)});
    }
    if (!rows.empty())
        std::fputs(formatTable({"COPY ID", "STATUS", "STARTED", "ITEMS", "BYTES", "FROM -> TO"}, rows, {3, 4}).c_str(),
                   stdout);
    return rc;
}

}  // namespace fenn::phone
