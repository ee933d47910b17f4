#include "copy.hpp"

#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <optional>
#include <thread>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "copy_ssh.hpp"
#include "phone_tools.hpp"
#include "core/encoding.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "profile.hpp"
#include "remote/client.hpp"
#include "transfers/jobs.hpp"
#include "transfers/store.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace fenn::phone {
namespace {

namespace tr = fenn::transfers;
using Clock = std::chrono::steady_clock;

constexpr int kOK = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

constexpr const char* kUsageLines =
    "usage: fenn-phone [--profile DIR] copy [--user USER] [--identity FILE]... SOURCE:PATH... DESTINATION:DIR\n"
    "       fenn-phone [--profile DIR] copy [--user USER] [--identity FILE]... --follow|--retry|--cancel JOB SOURCE "
    "DESTINATION\n";

// The listing of the sources: at most this much text, and at most this many
// entries that cannot be copied, before the plan is refused.
constexpr size_t kMaxListingBytes = 32 * 1024 * 1024;
constexpr size_t kMaxLeftOut = 100000;
constexpr size_t kMaxListingField = 64 * 1024;
constexpr size_t kLeftOutShown = 20;
constexpr auto kListingTimeout = 10min;
constexpr auto kCommandTimeout = 60s;
constexpr auto kPollTimeout = 20s;
constexpr auto kRateWindow = 5s;

// Exit statuses of the remote scripts (ssh keeps 255 for itself).
// Those of the worker files are in phone_tools.hpp.
using workerExit::kNoHome;
constexpr int kNoDestinationFolder = 20;
constexpr int kDestinationTaken = 21;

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

// Whether the folder "$1" (empty: the home) exists, and none of the names
// after it does: a copy never replaces or merges into what is there. The
// first name found is printed.
constexpr const char* kCheckDestinationScript = R"(cd || exit 90
d=$1
shift
if [ -n "$d" ] && [ ! -d "./$d" ]; then exit 20; fi
for n in "$@"; do
  if [ -e "./$n" ] || [ -L "./$n" ]; then printf '%s' "$n"; exit 21; fi
done
exit 0
)";

int usage(const std::string& text) {
    std::fprintf(stderr, "fenn-phone: %s\n%s", terminalSafe(text).c_str(), kUsageLines);
    return kUsage;
}

// ---- the job ticket ----

struct TicketRequest {
    std::string Source;
    std::string Destination;
    static constexpr auto jsonFields() {
        return std::tuple{json::field<&TicketRequest::Source>("source"),
                          json::field<&TicketRequest::Destination>("destination")};
    }
};

struct TicketSide {
    std::string DeviceID;
    std::string PeerID;
    static constexpr auto jsonFields() {
        return std::tuple{json::field<&TicketSide::DeviceID>("deviceID"), json::field<&TicketSide::PeerID>("peerID")};
    }
};

struct Ticket {
    std::string JobID;
    std::string Ticket;
    TicketSide Source;
    TicketSide Destination;
    static constexpr auto jsonFields() {
        return std::tuple{json::field<&Ticket::JobID>("jobID"), json::field<&Ticket::Ticket>("ticket"),
                          json::field<&Ticket::Source>("source"), json::field<&Ticket::Destination>("destination")};
    }
};

Result<Ticket> askTicket(const Profile& profile, const Computer& source, const Computer& destination) {
    const std::string token = profile.tokenFor(source.Service);
    if (!isToken(token)) return fail(Error("This profile has no phone token for " + source.Service));
    asio::io_context io;
    Ticket answer;
    Status asked;
    {
        auto client = remote::Client::New(source.Service, remote::ClientOptions{});
        if (!client) return fail(client.error());
        const std::string body = json::encode(TicketRequest{source.DeviceID, destination.DeviceID});
        auto done = asio::co_spawn(io, (*client)->Request(Context(), "POST", "/v1/phone/jobs", token, body,
                                                          remote::Client::into(answer)),
                                   asio::use_future);
        io.run();
        asked = done.get();
        (*client)->Close();
    }
    if (!asked) return fail(Error::wrap("The connection service gave no ticket for the copy", asked.error()));
    answer.JobID = lower(answer.JobID);
    answer.Source.PeerID = lower(answer.Source.PeerID);
    answer.Destination.PeerID = lower(answer.Destination.PeerID);
    if (!isDeviceID(answer.JobID) || !isToken(answer.Ticket) || lower(answer.Source.DeviceID) != source.DeviceID ||
        lower(answer.Destination.DeviceID) != destination.DeviceID || !isDeviceID(answer.Source.PeerID) ||
        !isDeviceID(answer.Destination.PeerID))
        return fail(Error("The connection service answered with an unusable copy ticket"));
    return answer;
}

// ---- planning ----

struct Source {
    std::string path;        // relative to the source's home
    std::string destination;  // where it lands, relative to the destination's home
};

struct Plan {
    std::vector<tr::Item> items;
    std::vector<std::string> leftOut;  // the first few, for the message
    size_t leftOutCount = 0;
    int64_t totalBytes = 0;
};

// Reads find's records as they arrive and builds the item list, refusing
// the plan at the first thing a job could not carry.
class ListingReader {
public:
    ListingReader(const std::vector<Source>& sources, std::string computer)
        : sources_(sources), computer_(std::move(computer)) {}

    bool feed(std::string_view bytes) {
        received_ += bytes.size();
        if (received_ > kMaxListingBytes) return refuse("The listing of the sources on " + computer_ + " is too long");
        pending_ += bytes;
        size_t start = 0;
        for (;;) {
            const size_t end = pending_.find('\0', start);
            if (end == std::string::npos) break;
            fields_[field_++] = pending_.substr(start, end - start);
            start = end + 1;
            if (field_ == fields_.size()) {
                field_ = 0;
                if (!record()) return false;
            }
        }
        pending_.erase(0, start);
        if (pending_.size() > kMaxListingField) return refuse("Unexpected listing from " + computer_);
        return true;
    }

    // After the listing ended: true when it ended on a whole record.
    bool finish() {
        if (!error_.empty()) return false;
        if (!pending_.empty() || field_ != 0) return refuse("Unexpected listing from " + computer_);
        return true;
    }

    const std::string& error() const { return error_; }
    Plan take() { return std::move(plan_); }

private:
    bool refuse(std::string text) {
        if (error_.empty()) error_ = std::move(text);
        return false;
    }

    static std::optional<int64_t> number(std::string_view text) {
        if (text.empty() || text.size() > 19) return std::nullopt;
        int64_t v = 0;
        for (const char c : text) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + (c - '0');
        }
        return v;
    }

    bool record() {
        const std::string& type = fields_[0];
        const std::string& path = fields_[3];
        // Which source this entry belongs to: the sources never overlap, and
        // find lists them in order.
        std::optional<size_t> which;
        for (size_t k = current_; k < sources_.size() && !which; ++k) {
            const std::string start = "./" + sources_[k].path;
            if (path == start || (path.starts_with(start) && path[start.size()] == '/')) which = k;
        }
        if (!which) return refuse("Unexpected listing from " + computer_);
        current_ = *which;
        const Source& source = sources_[*which];
        const std::string relative = path.substr(2);
        if (type != "f" && type != "d") {
            if (++plan_.leftOutCount > kMaxLeftOut)
                return refuse("The sources on " + computer_ +
                              " hold too many entries that are neither files nor folders");
            if (plan_.leftOut.size() < kLeftOutShown) plan_.leftOut.push_back(relative);
            return true;
        }
        if (!isValidUTF8(relative))
            return refuse("Refused: the name \"" + relative + "\" on " + computer_ + " is not valid UTF-8");
        tr::Item item;
        item.Source = relative;
        item.Destination = source.destination + path.substr(2 + source.path.size());
        item.Type = type == "f" ? std::string(tr::kTypeFile) : std::string(tr::kTypeDirectory);
        if (!tr::safePath(item.Source) || !tr::safePath(item.Destination))
            return refuse("Refused: \"" + relative + "\" on " + computer_ +
                          " is a name a copy job cannot carry (no \\ or :, no names Windows reserves)");
        if (plan_.items.size() == tr::kMaxItems)
            return refuse("The sources hold more than " + std::to_string(tr::kMaxItems) +
                          " files and folders; a copy job takes at most that many");
        // Whole seconds: the integer part of find's seconds.fraction.
        const std::string& modified = fields_[2];
        const auto seconds = number(modified.substr(0, modified.find('.')));
        const auto size = number(fields_[1]);
        if (!size) return refuse("Unexpected listing from " + computer_);
        if (!seconds)
            return refuse("Refused: \"" + relative + "\" on " + computer_ +
                          " has a modification time a copy job cannot carry (before 1970)");
        item.Modified = *seconds;
        if (item.Type == tr::kTypeFile) {
            if (*size > tr::kMaxItemSize)
                return refuse("Refused: \"" + relative + "\" is larger than a copy job takes");
            item.Size = *size;
        }
        plan_.totalBytes += item.Size;
        if (plan_.totalBytes > tr::kMaxJobSize) return refuse("Refused: the sources are larger than a copy job takes");
        if (!destinations_.insert(lower(item.Destination)).second)
            return refuse("Refused: two items would land on \"" + item.Destination +
                          "\" (names that differ only in letter case count as one)");
        auto id = newUUID();
        if (!id) return refuse(id.error().text());
        item.ID = std::move(*id);
        plan_.items.push_back(std::move(item));
        return true;
    }

    const std::vector<Source>& sources_;
    std::string computer_;
    std::string pending_;
    std::array<std::string, 4> fields_;
    size_t field_ = 0;
    size_t current_ = 0;
    size_t received_ = 0;
    std::unordered_set<std::string> destinations_;
    Plan plan_;
    std::string error_;
};

Result<Plan> planItems(SshLink& link, const std::vector<Source>& sources) {
    ListingReader reader(sources, link.target().name);
    std::vector<std::string> args;
    for (const auto& s : sources) args.push_back(s.path);
    RunSpec spec;
    spec.onOutput = [&reader](std::string_view bytes) { return reader.feed(bytes); };
    spec.timeout = kListingTimeout;
    auto listed = link.run(kListScript, args, spec);
    if (!reader.error().empty()) return fail(Error(reader.error()));
    if (!listed) return fail(listed.error());
    if (listed->exitCode == kNoHome) return fail(Error("No home directory on " + link.target().name));
    if (listed->exitCode != 0) {
        std::string why = listed->err;
        while (!why.empty() && why.back() == '\n') why.pop_back();
        return fail(Error("Could not list the sources on " + link.target().name +
                          (why.empty() ? std::string() : ":\n" + why)));
    }
    if (!reader.finish()) return fail(Error(reader.error()));
    return reader.take();
}

// Refuses a destination the worker would refuse only once the job runs.
Status checkDestination(SshLink& link, const std::string& folder, const Plan& plan,
                        const std::vector<Source>& sources) {
    std::vector<std::string> args{folder};
    for (const auto& item : plan.items) {
        const auto top = [&](const Source& s) { return s.path == item.Source; };
        if (std::any_of(sources.begin(), sources.end(), top)) args.push_back(item.Destination);
    }
    RunSpec spec;
    spec.timeout = kCommandTimeout;
    auto checked = link.run(kCheckDestinationScript, args, spec);
    if (!checked) return fail(checked.error());
    const std::string& name = link.target().name;
    switch (checked->exitCode) {
        case 0: return {};
        case kNoHome: return fail(Error("No home directory on " + name));
        case kNoDestinationFolder: return fail(Error("Refused: there is no folder \"" + folder + "\" on " + name));
        case kDestinationTaken:
            return fail(Error("Refused: \"" + checked->out + "\" already exists on " + name +
                              "; a copy never replaces or merges into what is there"));
        default: return fail(Error("Could not look at the destination on " + name));
    }
}

// ---- following receipts ----

struct Side {
    Side(std::string_view r, SshLink* l) : role(r), link(l) {}
    std::string_view role;
    SshLink* link = nullptr;
    int64_t minAttempt = 0;  // receipts of earlier attempts are history
    std::optional<tr::Receipt> receipt;
    std::string problem;  // why the receipt could not be read this time

    bool current() const { return receipt && receipt->Attempt >= minAttempt; }
    bool ended() const {
        return current() && (receipt->Status == tr::receipt::completed || receipt->Status == tr::receipt::attention ||
                             receipt->Status == tr::receipt::cancelled);
    }
    std::string status() const {
        if (!problem.empty()) return "unreadable";
        if (!current()) return "pending";
        return receipt->Status;
    }
};

// Reads both receipts once a second until both have ended; the exit status.
int follow(std::array<Side, 2>& sides, const std::string& jobID, size_t itemCount, const std::string& resume) {
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    std::deque<std::pair<Clock::time_point, int64_t>> samples;
    std::string shown;
    const std::string receiptName = jobID + std::string(tr::names::receiptSuffix);
    std::optional<Error> refused;
    while (!gInterrupted && !refused) {
        const auto round = Clock::now();
        for (Side& side : sides) {
            auto read = readWorkerRecord<tr::Receipt>(*side.link, receiptName, tr::kReceiptLimit, kPollTimeout);
            if (!read) {
                // A passing failure shows as "unreadable" until the next
                // look; a transfer directory that cannot be used stays so.
                if (is(read.error(), errTransferDirectoryRefused)) refused = read.error();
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
        if (gInterrupted || refused) break;

        // The destination's count includes the file now arriving.
        const Side& progress = sides[1].current() ? sides[1] : sides[0];
        const int64_t bytes = progress.current() ? progress.receipt->Bytes : 0;
        const int64_t total = progress.current() ? progress.receipt->TotalBytes : 0;
        const int64_t done = progress.current() ? progress.receipt->CompletedItems : 0;
        samples.emplace_back(round, bytes);
        while (samples.size() > 2 && round - samples.front().first > kRateWindow) samples.pop_front();
        std::string rate = "-";
        if (const auto span = std::chrono::duration<double>(round - samples.front().first).count(); span > 0.5) {
            const double perSecond = static_cast<double>(std::max<int64_t>(0, bytes - samples.front().second)) / span;
            rate = humanBytes(static_cast<int64_t>(perSecond)) + "/s";
        }
        std::string line = humanBytes(bytes) + "/" + humanBytes(total) + "  " + std::to_string(done) +
                           (itemCount > 0 ? "/" + std::to_string(itemCount) : std::string()) + " items";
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
        if (sides[0].ended() && sides[1].ended()) break;
        sleepUntil(round + 1s);
    }
    if (terminal) std::printf("\n");
    if (refused) return report(refused->text());
    if (gInterrupted) {
        std::fprintf(stderr, "Stopped following; the copy goes on. Follow it again with:\n  %s\n",
                     terminalSafe(resume).c_str());
        return kFailed;
    }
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
    std::string mode;  // empty (a new copy), "--follow", "--retry" or "--cancel"
    std::string job;
    std::vector<std::string> positional;
};

// "COMPUTER:PATH" split at its last colon: a path a job can carry holds none.
std::optional<std::pair<std::string, std::string>> splitTarget(const std::string& arg) {
    const size_t colon = arg.rfind(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    std::string path = arg.substr(colon + 1);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return std::pair{arg.substr(0, colon), path};
}

class CopyCommand {
public:
    CopyCommand(std::string profileDir, Options options)
        : profileDir_(std::move(profileDir)), options_(std::move(options)) {}

    int run() {
        if (options_.mode.empty()) return newCopy();
        if (!isDeviceID(options_.job)) return usage("JOB is a copy job's ID");
        if (options_.positional.size() != 2)
            return usage(options_.mode + " needs JOB, the SOURCE and the DESTINATION computer");
        options_.job = lower(options_.job);
        if (int rc = setUp(options_.positional[0], options_.positional[1]); rc != kOK) return rc;
        if (int rc = connect(); rc != kOK) return rc;
        if (options_.mode == "--follow") {
            std::array<Side, 2> sides = bothSides();
            return follow(sides, options_.job, 0, resumeHint());
        }
        return options_.mode == "--retry" ? retry() : cancel();
    }

private:
    // Finds both computers and checks they can share a job.
    int setUp(const std::string& sourceName, const std::string& destinationName) {
        auto loaded = loadProfile(profileDir_);
        if (!loaded) return report(loaded.error().text());
        profile_ = std::move(*loaded);
        auto source = findComputer(profile_, sourceName);
        if (!source) return report(source.error().text());
        auto destination = findComputer(profile_, destinationName);
        if (!destination) return report(destination.error().text());
        sourceComputer_ = *source;
        destinationComputer_ = *destination;
        if (sourceComputer_.DeviceID == destinationComputer_.DeviceID)
            return report("The source and the destination must be two different computers");
        if (sourceComputer_.Service != destinationComputer_.Service)
            return report("Both computers must use the same connection service");
        return kOK;
    }

    int connect() {
        const std::string self = selfPath();
        if (self.empty()) return report("Could not find this program's own path for ssh");
        // ssh reads its ProxyCommand as one line.
        for (const std::string* p : std::array<const std::string*, 2>{&self, &profileDir_}) {
            if (p->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
                return report("Paths with line breaks cannot be handed to ssh: " + *p);
        }
        if (!options_.user.empty() && options_.user.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return usage("--user takes an account name");
        if (auto made = scratch_.make("/tmp/fenn-copy-"); !made) return report(made.error().text());
        const auto target = [&](const Computer& c) {
            return SshTarget{self, profileDir_, c.DeviceID, c.Name, options_.user.empty() ? c.Username : options_.user,
                             options_.identities};
        };
        auto source = SshLink::open(target(sourceComputer_), scratch_.path(), "source");
        if (!source) return report(source.error().text());
        source_ = std::move(*source);
        auto destination = SshLink::open(target(destinationComputer_), scratch_.path(), "destination");
        if (!destination) return report(destination.error().text());
        destination_ = std::move(*destination);
        return kOK;
    }

    std::array<Side, 2> bothSides() const {
        return {Side(tr::kRoleSource, source_.get()), Side(tr::kRoleDestination, destination_.get())};
    }

    std::string resumeHint() const {
        return "fenn-phone --profile " + shellQuote(profileDir_) + " copy --follow " + options_.job + " " +
               sourceComputer_.DeviceID + " " + destinationComputer_.DeviceID;
    }

    int newCopy() {
        if (options_.positional.size() < 2) return usage("copy needs at least one SOURCE:PATH and a DESTINATION:DIR");
        std::string sourceName;
        std::vector<Source> sources;
        auto destination = splitTarget(options_.positional.back());
        if (!destination) return usage("expected DESTINATION:DIR, not \"" + options_.positional.back() + "\"");
        // An empty DIR or "." is the destination's home itself.
        std::string destinationDir = destination->second == "." ? "" : destination->second;
        if (!destinationDir.empty() && !tr::safePath(destinationDir))
            return report("Refused: \"" + destinationDir + "\" is not a folder a copy job may write to (a clean path "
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
            const std::string name = path.substr(path.rfind('/') + 1);
            sources.push_back(Source{path, destinationDir.empty() ? name : destinationDir + "/" + name});
        }
        // find lists overlapping sources twice, and the items could not be
        // told apart.
        for (const auto& a : sources) {
            for (const auto& b : sources) {
                if (&a != &b && (a.path == b.path || b.path.starts_with(a.path + "/")))
                    return report("Refused: the sources \"" + a.path + "\" and \"" + b.path + "\" overlap");
            }
        }
        if (int rc = setUp(sourceName, destination->first); rc != kOK) return rc;
        if (int rc = connect(); rc != kOK) return rc;

        auto plan = planItems(*source_, sources);
        // Ctrl-C reaches ssh too; its failure is not the news.
        if (gInterrupted) return report("Stopped; nothing was written");
        if (!plan) return report(plan.error().text());
        if (plan->leftOutCount > 0) {
            std::printf("Left out %zu entries that are neither files nor folders (links, devices, pipes, sockets):\n",
                        plan->leftOutCount);
            for (const auto& path : plan->leftOut) std::printf("  %s\n", terminalSafe(path).c_str());
            if (plan->leftOutCount > plan->leftOut.size())
                std::printf("  and %zu more\n", plan->leftOutCount - plan->leftOut.size());
        }
        if (plan->items.empty()) return report("Nothing to copy");
        if (auto free = checkDestination(*destination_, destinationDir, *plan, sources); !free)
            return report(free.error().text());

        auto ticket = askTicket(profile_, sourceComputer_, destinationComputer_);
        if (!ticket) return report(ticket.error().text());
        unsigned char keyBytes[32];
        if (auto ok = randomBytes(keyBytes, sizeof keyBytes); !ok) return report(ok.error().text());
        const std::string key = base64Encode(std::span<const uint8_t>(keyBytes, sizeof keyBytes), Base64::UrlRaw);

        const auto jobFor = [&](const Computer& self, const Computer& other, const TicketSide& side,
                                std::string_view role) {
            return tr::Job{1, ticket->JobID, self.DeviceID, side.PeerID, other.DeviceID, std::string(role),
                           ticket->Ticket, key, plan->items};
        };
        const tr::Job sourceJob = jobFor(sourceComputer_, destinationComputer_, ticket->Source, tr::kRoleSource);
        const tr::Job destinationJob =
            jobFor(destinationComputer_, sourceComputer_, ticket->Destination, tr::kRoleDestination);
        // Each worker runs this very check; a job it would refuse is not
        // written at all.
        for (const tr::Job* job : {&sourceJob, &destinationJob}) {
            if (!job->validate(tr::Config{sourceComputer_.Service, job->DeviceID, "", ""}))
                return report("Refused: the planned job does not pass the worker's checks");
        }
        const std::string sourceText = json::encode(sourceJob);
        const std::string destinationText = json::encode(destinationJob);
        if (static_cast<int64_t>(std::max(sourceText.size(), destinationText.size())) > tr::kJobLimit)
            return report("Refused: the job's file would be larger than a worker reads (8 MiB); copy fewer items");
        options_.job = ticket->JobID;
        if (gInterrupted) return report("Stopped; nothing was written");

        const std::string jobName = ticket->JobID + std::string(tr::names::jobSuffix);
        if (auto written = writeWorkerFile(*destination_, jobName, destinationText, kCommandTimeout); !written)
            return report(written.error().text());
        if (auto written = writeWorkerFile(*source_, jobName, sourceText, kCommandTimeout); !written) {
            // A lone half of a job would wait for its other computer forever.
            const std::string cancelName = ticket->JobID + std::string(tr::names::cancelSuffix);
            const bool cancelled = writeWorkerFile(*destination_, cancelName, "", kCommandTimeout).has_value();
            const std::string after = cancelled ? "; the job was cancelled on " + destinationComputer_.Name
                                                : "; cancel job " + ticket->JobID + " on " +
                                                      destinationComputer_.Name + " by hand";
            return report(written.error().text() + after);
        }
        std::printf("Copy job %s: %zu items (%s) from %s to %s.\n", ticket->JobID.c_str(), plan->items.size(),
                    humanBytes(plan->totalBytes).c_str(), terminalSafe(sourceComputer_.Name).c_str(),
                    terminalSafe(destinationComputer_.Name).c_str());
        std::fflush(stdout);
        std::array<Side, 2> sides = bothSides();
        return follow(sides, ticket->JobID, plan->items.size(), resumeHint());
    }

    // Refuses before anything is written unless both computers hold the job.
    int requireJob() {
        const std::string jobName = options_.job + std::string(tr::names::jobSuffix);
        for (SshLink* link : {source_.get(), destination_.get()}) {
            auto found = readWorkerFile(*link, jobName, 0, kCommandTimeout);
            if (!found) return report(found.error().text());
            if (!*found) return report("No copy job " + options_.job + " on " + link->target().name);
        }
        return kOK;
    }

    int retry() {
        if (int rc = requireJob(); rc != kOK) return rc;
        std::array<Side, 2> sides = bothSides();
        std::array<std::optional<int64_t>, 2> attempts;
        for (size_t i = 0; i < sides.size(); ++i) {
            SshLink& link = *sides[i].link;
            auto receipt = readWorkerRecord<tr::Receipt>(link, options_.job + std::string(tr::names::receiptSuffix),
                                                         tr::kReceiptLimit, kCommandTimeout);
            if (!receipt) return report(receipt.error().text());
            auto progress = readWorkerRecord<tr::state>(link, options_.job + std::string(tr::names::stateSuffix),
                                                        tr::kStateLimit, kCommandTimeout);
            if (!progress) return report(progress.error().text());
            const int64_t attempt = std::max(*receipt ? (*receipt)->Attempt : 0, *progress ? (*progress)->Attempt : 0);
            // The worker never runs a completed job again; asking would
            // leave nothing to wait for.
            if (*receipt && (*receipt)->Status == tr::receipt::completed) {
                sides[i].minAttempt = (*receipt)->Attempt;
                continue;
            }
            attempts[i] = attempt + 1;
            sides[i].minAttempt = attempt + 1;
        }
        if (!attempts[0] && !attempts[1]) {
            std::printf("Copy job %s already completed on both computers.\n", options_.job.c_str());
            return kOK;
        }
        if (gInterrupted) return report("Stopped; nothing was written");
        for (size_t i = 0; i < sides.size(); ++i) {
            if (!attempts[i]) continue;
            const std::string name = options_.job + std::string(tr::names::retrySuffix);
            const std::string body = json::encode(tr::retryRecord{*attempts[i]});
            if (auto written = writeWorkerFile(*sides[i].link, name, body, kCommandTimeout); !written)
                return report(written.error().text());
            std::printf("Asked %s to try copy job %s again (attempt %lld).\n",
                        terminalSafe(sides[i].link->target().name).c_str(), options_.job.c_str(),
                        static_cast<long long>(*attempts[i]));
        }
        std::fflush(stdout);
        return follow(sides, options_.job, 0, resumeHint());
    }

    int cancel() {
        if (int rc = requireJob(); rc != kOK) return rc;
        if (gInterrupted) return report("Stopped; nothing was written");
        const std::string name = options_.job + std::string(tr::names::cancelSuffix);
        for (SshLink* link : {source_.get(), destination_.get()}) {
            if (auto written = writeWorkerFile(*link, name, "", kCommandTimeout); !written)
                return report(written.error().text());
        }
        std::printf("Asked %s and %s to cancel copy job %s.\n", terminalSafe(sourceComputer_.Name).c_str(),
                    terminalSafe(destinationComputer_.Name).c_str(), options_.job.c_str());
        return kOK;
    }

    std::string profileDir_;
    Options options_;
    Profile profile_;
    Computer sourceComputer_, destinationComputer_;
    Scratch scratch_;  // outlives the links, whose sockets live in it
    std::unique_ptr<SshLink> source_, destination_;
};

}  // namespace

int copy(const std::string& profileDir, const std::vector<std::string>& args) {
    Options options;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (optionsEnded || !a.starts_with("-") || a == "-") {
            options.positional.push_back(a);
        } else if (a == "--") {
            optionsEnded = true;
        } else if (a == "--user" || a == "--identity" || a == "--follow" || a == "--retry" || a == "--cancel") {
            if (i + 1 >= args.size()) return usage(a + " needs a value");
            const std::string& value = args[++i];
            if (a == "--user") {
                options.user = value;
            } else if (a == "--identity") {
                options.identities.push_back(value);
            } else {
                if (!options.mode.empty()) return usage("give only one of --follow, --retry and --cancel");
                options.mode = a;
                options.job = value;
            }
        } else {
            return usage("unknown option \"" + a + "\"");
        }
    }
    if (options.user.empty() && std::find(args.begin(), args.end(), "--user") != args.end())
        return usage("--user takes an account name");

    // Ctrl-C stops following (the copy itself goes on) and still closes the
    // SSH connections and removes the private directory.
    stopOnSignals();
    return CopyCommand(profileDir, std::move(options)).run();
}

}  // namespace fenn::phone
