#include "ls.hpp"

#include <signal.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "copy_ssh.hpp"
#include "phone_tools.hpp"
#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "profile.hpp"
#include "transfers/search/publish.hpp"
#include "transfers/search/request.hpp"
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
    "usage: fenn-phone [--profile DIR] ls [--hidden] [--limit N] [--watch] [--bytes] [--user USER] [--identity FILE]... "
    "COMPUTER PATH\n";

// A request lapses this long after it was last written, so that one left
// behind by a phone that vanished soon stops costing the computer its
// scans; while the command runs it is written again before less than
// kRenewBefore remains.
constexpr int64_t kRequestLifetimeMillis = 10 * 60 * 1000;
constexpr int64_t kRenewBeforeMillis = 5 * 60 * 1000;

// A feed is a few hundred bytes plus its page names (about 120 bytes each);
// even a 200,000-entry change set of the longest paths needs far fewer
// pages than this holds.
constexpr int64_t kFeedLimit = 4 * 1024 * 1024;
constexpr int64_t kPageLimit = static_cast<int64_t>(tr::kPageMaxBytes);
// The worker never holds more than this over all its searches.
constexpr size_t kMaxEntries = 200000;
constexpr size_t kPagesPerRead = 8;

// The worker looks at its directory once a second.
constexpr auto kPoll = 1s;
constexpr auto kWatchInterval = 2s;
// A first scan that fails leaves the "indexing" feed in place until the
// phone asks again.
constexpr auto kAskAgain = 3s;
// The worker asks the service which phones it may serve at most every 30
// seconds: a search may go unanswered that long.
constexpr auto kAnswerTimeout = 60s;
constexpr auto kCommandTimeout = 30s;
// A page may disappear under us when two newer feeds were published
// meanwhile; asking again gives a feed whose pages are there.
constexpr int kPageRetries = 3;

// The worker files "$2"... one after the other, each announced by a line:
// "f" and its size, followed by exactly that many bytes; "m" when it does
// not exist, "x" when it is not a plain file, "o" when it is larger than
// "$1" bytes. Page files never change once written, so the size taken
// first is the size read.
constexpr const char* kReadPagesBody = R"(n=$1
shift
for f in "$@"; do
  p=$d/$f
  if [ -L "$p" ]; then printf 'x\n'; continue; fi
  if [ ! -e "$p" ]; then printf 'm\n'; continue; fi
  if [ ! -f "$p" ]; then printf 'x\n'; continue; fi
  s=$(wc -c < "$p") || exit 12
  s=$((s))
  if [ "$s" -gt "$n" ]; then printf 'o\n'; continue; fi
  printf 'f%s\n' "$s"
  head -c "$s" < "$p" || exit 12
done
)";

int usage(const std::string& text) {
    std::fprintf(stderr, "fenn-phone: %s\n%s", terminalSafe(text).c_str(), kUsageLines);
    return kUsage;
}

bool isToken32(std::string_view text) {
    return text.size() == 32 &&
           std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// ---- printing ----

// Type, size, local modification time and path; the path is the
// computer's and reaches the terminal escaped. The columns are fixed, so
// that a listing prints as it is read.
std::string listingLine(const std::string& type, const std::string& size, const std::string& modified,
                        const std::string& path) {
    char head[96];
    std::snprintf(head, sizeof head, "%-9s %12s  %-19s  ", type.c_str(), size.c_str(), modified.c_str());
    return head + path;
}

std::string entryLine(const tr::searchEntry& e, bool exactBytes) {
    return listingLine(e.Type, shownBytes(e.Size, exactBytes), localTime(e.Modified), terminalSafe(e.Path));
}

using Listing = std::map<std::string, tr::searchEntry>;

struct Change {
    const char* kind;  // "added", "changed" or "removed"
    tr::searchEntry entry;  // the new one; the last one known for "removed"
};

// What tells `after` from `before`, in path order.
std::vector<Change> changesBetween(const Listing& before, const Listing& after) {
    std::vector<Change> out;
    auto b = before.begin();
    auto a = after.begin();
    while (b != before.end() || a != after.end()) {
        if (a == after.end() || (b != before.end() && b->first < a->first)) {
            out.push_back({"removed", b->second});
            ++b;
        } else if (b == before.end() || a->first < b->first) {
            out.push_back({"added", a->second});
            ++a;
        } else {
            if (!(a->second == b->second)) out.push_back({"changed", a->second});
            ++a;
            ++b;
        }
    }
    return out;
}

bool validEntry(const tr::searchEntry& e) {
    if (e.Path.empty() || e.Path.size() > tr::kSearchMaxPath || e.Size < 0) return false;
    if (e.Type == tr::kEntryDirectory) return e.Size == 0;
    return e.Type == tr::kEntryFile;
}

// ---- the command ----

struct Options {
    std::string user;
    std::vector<std::string> identities;
    bool hidden = false;
    bool watch = false;
    bool bytes = false;
    std::optional<size_t> limit;
    std::vector<std::string> positional;
};

enum class Answer { Ready, Limited, Unavailable, Interrupted };

class LsCommand {
public:
    LsCommand(std::string profileDir, Options options)
        : profileDir_(std::move(profileDir)), options_(std::move(options)) {}

    int run() {
        if (options_.positional.empty()) return usage("ls needs a COMPUTER and a PATH");
        if (options_.positional.size() == 1)
            return usage("ls needs a PATH inside the home: the search service lists the folders below the home, "
                         "never the home itself");
        if (options_.positional.size() > 2) return usage("ls takes one COMPUTER and one PATH");
        std::string path = options_.positional[1];
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        if (!tr::safePath(path) || path.size() > tr::kSearchMaxPath)
            return report("Refused: \"" + path +
                          "\" is not a folder the search service lists (a clean path inside the home, not the home "
                          "itself or its transfer directory)");
        path_ = path;

        auto loaded = loadProfile(profileDir_);
        if (!loaded) return report(loaded.error().text());
        auto computer = findComputer(*loaded, options_.positional[0]);
        if (!computer) return report(computer.error().text());
        computer_ = *computer;
        if (!isDeviceID(computer_.PairingID))
            return report("The pairing with " + computer_.Name + " has no usable ID; pair with it again");
        if (int rc = connect(); rc != kOK) return rc;
        if (gInterrupted) return report("Stopped; nothing was written");

        auto id = newUUID();
        if (!id) return report(id.error().text());
        request_.Version = 1;
        request_.ID = *id;
        request_.DeviceID = computer_.DeviceID;
        request_.PeerID = computer_.PairingID;
        request_.Path = path_;
        request_.IncludeHidden = options_.hidden;
        request_.Enabled = true;
        if (auto asked = ask(); !asked) return report(asked.error().text());

        const int rc = serve();
        // The request is the phone's: once it is gone the worker drops the
        // search and deletes its feed and pages. A connection that failed
        // is opened again for this.
        Status removed = removeRequest();
        if (!removed) removed = removeRequest();
        if (!removed)
            return report(removed.error().text() + "\nThe search request " + requestName() + " on " +
                          computer_.Name + " stays until it lapses at " +
                          localTime(request_.ExpiresAt / 1000));
        return rc;
    }

private:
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
        if (auto made = scratch_.make("/tmp/fenn-ls-"); !made) return report(made.error().text());
        SshTarget target{self, profileDir_, computer_.DeviceID, computer_.Name,
                         options_.user.empty() ? computer_.Username : options_.user, options_.identities};
        // Ctrl-C on the terminal must not take the connection down with
        // it: the request is removed over it afterwards.
        target.ownProcessGroup = true;
        auto link = SshLink::open(std::move(target), scratch_.path(), "computer");
        if (!link) return report(link.error().text());
        link_ = std::move(*link);
        return kOK;
    }

    std::string requestName() const { return request_.ID + std::string(tr::names::searchRequestSuffix); }
    std::string feedName() const { return request_.ID + tr::searchName(tr::names::searchFeedSuffix); }
    const std::string& name() const { return computer_.Name; }

    // A new ask: a fresh request ID, the cursor of the listing held, and a
    // fresh expiry.
    Status ask() {
        auto requestID = newUUID();
        if (!requestID) return fail(requestID.error());
        request_.RequestID = *requestID;
        request_.Cursor = cursor_;
        return writeRequest();
    }

    Status writeRequest() {
        const int64_t now = nowMillis();
        request_.ExpiresAt = now + kRequestLifetimeMillis;
        // The worker's own check: a request it would ignore is not written.
        if (!request_.valid(tr::Config{computer_.Service, computer_.DeviceID, "", ""}, now))
            return fail(Error("Refused: the search request does not pass the worker's checks"));
        const std::string text = json::encode(request_);
        if (static_cast<int64_t>(text.size()) > tr::kSearchRequestLimit)
            return fail(Error("Refused: the search request would be larger than the worker reads"));
        if (auto written = writeWorkerFile(*link_, requestName(), text, kCommandTimeout); !written)
            return fail(written.error());
        written_ = true;
        return {};
    }

    Status renewIfDue() {
        if (request_.ExpiresAt - nowMillis() >= kRenewBeforeMillis) return {};
        return writeRequest();
    }

    Status removeRequest() {
        if (!written_) return {};
        return removeWorkerFile(*link_, requestName(), kCommandTimeout);
    }

    Error malformed(const std::string& what) const {
        return Error("Refused: " + what + " of the search on " + name() + " is malformed");
    }

    // The feed file, when there is one.
    Result<std::optional<tr::searchFeed>> readFeed() {
        auto read = readWorkerFile(*link_, feedName(), kFeedLimit, kCommandTimeout);
        if (!read && is(read.error(), errNotPlainWorkerFile))
            return fail(Error("Refused: the search feed on " + name() + " is not a plain file"));
        if (!read) return fail(read.error());
        if (!*read) return std::optional<tr::searchFeed>();
        const std::string& bytes = **read;
        if (static_cast<int64_t>(bytes.size()) > kFeedLimit)
            return fail(Error("Refused: the search feed on " + name() + " is larger than 4 MiB"));
        tr::searchFeed feed;
        feed.Version = 0;
        if (!json::decode(bytes, feed)) return fail(malformed("the feed"));
        return std::optional<tr::searchFeed>(std::move(feed));
    }

    // The page files `names`, in order; nullopt when one of them is gone.
    Result<std::optional<std::vector<std::string>>> readPages(const std::vector<std::string>& names) {
        std::vector<std::string> args{std::to_string(kPageLimit)};
        args.insert(args.end(), names.begin(), names.end());
        RunSpec spec;
        spec.outLimit = names.size() * (static_cast<size_t>(kPageLimit) + 32);
        spec.timeout = kCommandTimeout;
        static const std::string script = workerScript(kReadPagesBody);
        auto read = link_->run(script, args, spec);
        if (!read) return fail(read.error());
        if (read->exitCode == workerExit::kVanished) return std::optional<std::vector<std::string>>();
        if (read->exitCode != 0) return fail(workerFileError(*link_, read->exitCode));
        std::vector<std::string> pages;
        std::string_view rest = read->out;
        for (const auto& page : names) {
            const size_t end = rest.find('\n');
            if (end == std::string_view::npos) return fail(malformed("the page " + page));
            const std::string_view line = rest.substr(0, end);
            rest.remove_prefix(end + 1);
            if (line == "m") return std::optional<std::vector<std::string>>();
            if (line == "x") return fail(Error("Refused: the search page " + page + " on " + name() +
                                               " is not a plain file"));
            if (line == "o")
                return fail(Error("Refused: the search page " + page + " on " + name() + " is larger than 1 MiB"));
            size_t size = 0;
            if (line.size() < 2 || line.size() > 9 || line[0] != 'f' ||
                !std::all_of(line.begin() + 1, line.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return fail(malformed("the page " + page));
            for (const char c : line.substr(1)) size = size * 10 + static_cast<size_t>(c - '0');
            if (size > static_cast<size_t>(kPageLimit) || size > rest.size())
                return fail(malformed("the page " + page));
            pages.emplace_back(rest.substr(0, size));
            rest.remove_prefix(size);
        }
        if (!rest.empty()) return fail(malformed("a page"));
        return std::optional<std::vector<std::string>>(std::move(pages));
    }

    bool validPageName(const std::string& page, const std::string& cursor) const {
        const std::string start = request_.ID + "-" + cursor + "-";
        const std::string_view suffix = tr::names::searchPageSuffix;
        if (!page.starts_with(start) || !page.ends_with(suffix)) return false;
        if (page.size() != start.size() + 32 + suffix.size()) return false;
        return isToken32(std::string_view(page).substr(start.size(), 32));
    }

    // Waits for the feed that answers the latest ask and is past
    // "indexing"; nullopt when interrupted.
    Result<std::optional<tr::searchFeed>> awaitAnswer() {
        auto answered = Clock::now();
        auto asked = Clock::now();
        bool toldIndexing = false;
        while (!gInterrupted) {
            if (auto renewed = renewIfDue(); !renewed) return fail(renewed.error());
            auto read = readFeed();
            if (!read) return fail(read.error());
            const auto now = Clock::now();
            if (*read && (*read)->RequestID == request_.RequestID) {
                const tr::searchFeed& feed = **read;
                if (feed.Version != 1 || feed.ID != request_.ID || feed.Path != request_.Path)
                    return fail(malformed("the feed"));
                answered = now;
                if (feed.Status != tr::feed::indexing) return std::move(*read);
                if (!toldIndexing) {
                    std::fprintf(stderr, "Indexing \"%s\" on %s...\n", terminalSafe(path_).c_str(),
                                 terminalSafe(name()).c_str());
                    toldIndexing = true;
                }
                if (now - asked >= kAskAgain) {
                    if (auto again = ask(); !again) return fail(again.error());
                    asked = now;
                }
            } else if (now - answered > kAnswerTimeout) {
                return fail(Error("No answer from the search service on " + name() +
                                  " within a minute: is its transfer worker running, and is this phone still paired "
                                  "with it?"));
            }
            sleepUntil(Clock::now() + kPoll);
        }
        return std::optional<tr::searchFeed>();
    }

    // Reads the pages of a "ready" feed and applies them to the listing
    // held; false when a page was gone. The listing changes only once every
    // page has been read and checked.
    Result<bool> apply(const tr::searchFeed& feed, std::vector<Change>& changes) {
        if (!isToken32(feed.Cursor) || feed.Base != request_.Cursor) return fail(malformed("the feed"));
        // A change set is relative to the listing held, which it names.
        if (!feed.Full && (!listing_ || cursor_.empty() || feed.Base != cursor_)) return fail(malformed("the feed"));
        for (const auto& page : feed.Pages) {
            if (!validPageName(page, feed.Cursor)) return fail(malformed("the feed"));
        }
        std::vector<tr::searchEntry> entries;
        std::vector<std::string> removed;
        for (size_t at = 0; at < feed.Pages.size(); at += kPagesPerRead) {
            const std::vector<std::string> names(
                feed.Pages.begin() + static_cast<ptrdiff_t>(at),
                feed.Pages.begin() + static_cast<ptrdiff_t>(std::min(at + kPagesPerRead, feed.Pages.size())));
            auto read = readPages(names);
            if (!read) return fail(read.error());
            if (!*read) return false;
            for (size_t i = 0; i < names.size(); ++i) {
                tr::searchPage page;
                if (!json::decode((**read)[i], page) || page.Entries.size() > tr::kPageMaxItems ||
                    page.Removed.size() > tr::kPageMaxItems || (feed.Full && !page.Removed.empty()) ||
                    !std::all_of(page.Entries.begin(), page.Entries.end(), validEntry))
                    return fail(malformed("the page " + names[i]));
                if (entries.size() + page.Entries.size() > kMaxEntries ||
                    removed.size() + page.Removed.size() > kMaxEntries)
                    return fail(Error("Refused: the listing of \"" + path_ + "\" on " + name() +
                                      " holds more entries than the search service keeps"));
                std::move(page.Entries.begin(), page.Entries.end(), std::back_inserter(entries));
                std::move(page.Removed.begin(), page.Removed.end(), std::back_inserter(removed));
            }
        }

        changes.clear();
        if (feed.Full) {
            Listing next;
            for (auto& e : entries) {
                std::string key = e.Path;
                next.insert_or_assign(std::move(key), std::move(e));
            }
            if (listing_) changes = changesBetween(*listing_, next);
            listing_ = std::move(next);
        } else {
            Listing& held = *listing_;
            // What the touched paths held before, to tell what changed.
            Listing before;
            std::set<std::string> touched;
            for (const auto& e : entries) touched.insert(e.Path);
            for (const auto& p : removed) touched.insert(p);
            for (const auto& p : touched) {
                if (auto found = held.find(p); found != held.end()) before.insert(*found);
            }
            for (auto& e : entries) {
                std::string key = e.Path;
                held.insert_or_assign(std::move(key), std::move(e));
            }
            for (const auto& p : removed) held.erase(p);
            if (held.size() > kMaxEntries)
                return fail(Error("Refused: the listing of \"" + path_ + "\" on " + name() +
                                  " holds more entries than the search service keeps"));
            Listing after;
            for (const auto& p : touched) {
                if (auto found = held.find(p); found != held.end()) after.insert(*found);
            }
            changes = changesBetween(before, after);
        }
        cursor_ = feed.Cursor;
        return true;
    }

    // The answer to the latest ask, applied when it is "ready".
    Result<Answer> answer(std::vector<Change>& changes) {
        for (int attempt = 0;; ++attempt) {
            auto feed = awaitAnswer();
            if (!feed) return fail(feed.error());
            if (!*feed) return Answer::Interrupted;
            const std::string& status = (*feed)->Status;
            if (status == tr::feed::limited) return Answer::Limited;
            if (status == tr::feed::unavailable) return Answer::Unavailable;
            if (status != tr::feed::ready)
                return fail(
                    Error("Refused: the search on " + name() + " reports the unknown status \"" + status + "\""));
            auto applied = apply(**feed, changes);
            if (!applied) return fail(applied.error());
            if (*applied) return Answer::Ready;
            if (attempt + 1 == kPageRetries)
                return fail(Error("The pages of the listing of \"" + path_ + "\" on " + name() +
                                  " kept disappearing before they could be read"));
            if (auto again = ask(); !again) return fail(again.error());
        }
    }

    std::string limitedText() const {
        return "\"" + path_ + "\" on " + name() +
               " is beyond what its search service lists (too many entries or folders, too deep, a path too long), "
               "or it serves as many searches as it takes already";
    }
    std::string unavailableText() const {
        return "\"" + path_ + "\" on " + name() +
               " cannot be listed: it is missing, not a folder, behind a link, not readable, or took too long to scan";
    }

    void printListing() const {
        std::printf("%s\n", listingLine("TYPE", "SIZE", "MODIFIED", "PATH").c_str());
        size_t shown = 0;
        for (const auto& [path, entry] : *listing_) {
            if (options_.limit && shown == *options_.limit) break;
            std::printf("%s\n", entryLine(entry, options_.bytes).c_str());
            ++shown;
        }
        if (shown < listing_->size())
            std::fprintf(stderr, "%zu more entries not shown (--limit %zu)\n", listing_->size() - shown, shown);
        std::fflush(stdout);
    }

    int serve() {
        std::vector<Change> changes;
        auto first = answer(changes);
        if (!first) return report(first.error().text());
        switch (*first) {
            case Answer::Interrupted:
                if (options_.watch) return kOK;
                return report("Stopped");
            case Answer::Limited: return report(limitedText());
            case Answer::Unavailable: return report(unavailableText());
            case Answer::Ready: break;
        }
        printListing();
        if (!options_.watch) return kOK;

        // Each ask names the listing held; the worker answers with what
        // changed since, as soon as its own listing is current.
        // The status last reported; Ready while there is none to report.
        Answer noted = Answer::Ready;
        while (!gInterrupted) {
            sleepUntil(Clock::now() + kWatchInterval);
            if (gInterrupted) break;
            if (auto asked = ask(); !asked) return report(asked.error().text());
            auto next = answer(changes);
            if (!next) return report(next.error().text());
            if (*next == Answer::Interrupted) break;
            if (*next == Answer::Ready) {
                noted = Answer::Ready;
                for (const auto& c : changes) std::printf("%-8s %s\n", c.kind, entryLine(c.entry, options_.bytes).c_str());
                std::fflush(stdout);
                continue;
            }
            // The worker comes back with the changes once it can list the
            // folder again.
            if (noted != *next) {
                report((*next == Answer::Limited ? limitedText() : unavailableText()) + "; still watching");
                noted = *next;
            }
        }
        return kOK;
    }

    std::string profileDir_;
    Options options_;
    std::string path_;
    Computer computer_;
    Scratch scratch_;  // outlives the link, whose socket lives in it
    std::unique_ptr<SshLink> link_;
    tr::searchRequest request_;
    bool written_ = false;
    std::optional<Listing> listing_;  // absent before the first "ready" feed
    std::string cursor_;              // of the listing held
};

}  // namespace

int ls(const std::string& profileDir, const std::vector<std::string>& args) {
    Options options;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (optionsEnded || !a.starts_with("-") || a == "-") {
            options.positional.push_back(a);
        } else if (a == "--") {
            optionsEnded = true;
        } else if (a == "--hidden") {
            options.hidden = true;
        } else if (a == "--watch") {
            options.watch = true;
        } else if (a == "--bytes") {
            options.bytes = true;
        } else if (a == "--user" || a == "--identity" || a == "--limit") {
            if (i + 1 >= args.size()) return usage(a + " needs a value");
            const std::string& value = args[++i];
            if (a == "--user") {
                if (value.empty()) return usage("--user takes an account name");
                options.user = value;
            } else if (a == "--identity") {
                options.identities.push_back(value);
            } else {
                size_t n = 0;
                const auto digit = [](char c) { return c >= '0' && c <= '9'; };
                const bool digits =
                    !value.empty() && value.size() <= 7 && std::all_of(value.begin(), value.end(), digit);
                if (digits) n = std::stoul(value);
                if (!digits || n < 1 || n > kMaxEntries)
                    return usage("--limit takes a number of entries from 1 to " + std::to_string(kMaxEntries));
                options.limit = n;
            }
        } else {
            return usage("unknown option \"" + a + "\"");
        }
    }

    // Ctrl-C or SIGTERM end the command, which still removes its request,
    // closes the SSH connection and removes the private directory.
    stopOnSignals();
    return LsCommand(profileDir, std::move(options)).run();
}

}  // namespace fenn::phone
