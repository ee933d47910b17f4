/*
 * Turns the companion's events (connection changes, phone sessions, copies, downloads, searches)
 * into clock-stamped lines of text. Each event method takes mutex_, builds its sentence with the
 * helpers here and hands it to line(), which filters for quiet mode and passes the result to
 * options_.write. The lock also covers what is remembered between events: the last phone list,
 * which gives names to pairing IDs and shows what changed, and the marks that keep repeated news
 * from being told again. line() and phone() take no lock themselves, so call them only with it
 * held.
 */
#include "app/event_log.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iterator>

#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "remote/hints.hpp"

namespace fenn::app {
namespace {

namespace tr = transfers;

std::string localClock() {
    std::tm tm{};
    if (!localTime(std::time(nullptr), tm)) return "--:--:--";
    // Eight characters and the terminator fit; the fallback above has the same width, so lines
    // stay aligned when the local time cannot be had.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// Adds the newline itself, so a replacement for options_.write also receives text without one. The
// flush makes each line appear at once even when stdout is a pipe or a file, which is otherwise
// buffered in blocks.
void toStandardOutput(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Every text along the chain, outermost first, each told once: a cause
// whose words its wrapper already holds adds nothing.
std::string describe(const Error& err) {
    std::string out;
    for (const Error* e = &err; e != nullptr; e = e->cause()) {
        if (e->text().empty() || out.find(e->text()) != std::string::npos) continue;
        if (!out.empty()) out += ": ";
        out += e->text();
    }
    return out;
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// A path of the home as the phone named it; the home itself is empty.
std::string homePath(std::string_view path) { return path.empty() ? "the home folder" : quoted(path); }

// IDs compare without regard to case: the service answers in lower case,
// a phone's file may not.
bool sameID(std::string_view a, std::string_view b) {
    // Equal lengths are settled first, which keeps b[i] in range below. Only ASCII letters are
    // folded.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

}  // namespace

// Whole bytes below 1024, otherwise one decimal in the largest fitting unit: 1536 gives "1.5 KiB".
std::string byteCount(uint64_t bytes) {
    static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes) / 1024;
    size_t unit = 0;
    // Stops at the last unit however large the value is, so kUnits is never read past its end; the
    // largest uint64_t comes out as "16384.0 PiB".
    while (value >= 1024 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f %s", value, kUnits[unit]);
    return buf;
}

// Rounds to the nearest second before choosing the form, so 59500 ms becomes 60 s and reads "1 min
// 0 s". From an hour on the seconds are dropped: 3725 s reads "1 h 2 min". Negative spans show as
// "0 s".
std::string duration(std::chrono::milliseconds d) {
    const int64_t s = std::max<int64_t>(0, (d.count() + 500) / 1000);
    if (s < 60) return std::to_string(s) + " s";
    if (s < 3600) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
    return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
}

// Shortens each link in a text to scheme, host and path. What follows "://" as
// "user:pw@host/a?k=1" comes out as "host/a?…"; the words around the link are kept.
std::string withoutLinkSecrets(std::string_view text) {
    const auto schemeChar = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
               c == '.';
    };
    const auto ends = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '<' || c == '>';
    };
    std::string out;
    size_t done = 0;
    // `done` marks how much of the text is already dealt with. It moves only when a link is
    // rewritten, so a skipped mark is copied along with the next append, and the backward scan for
    // a scheme cannot run into the previous link.
    for (size_t mark = text.find("://"); mark != std::string_view::npos; mark = text.find("://", mark + 3)) {
        size_t start = mark;
        while (start > done && schemeChar(text[start - 1])) --start;
        if (start == mark) continue;  // no scheme before it
        size_t end = mark + 3;
        while (end < text.size() && !ends(text[end])) ++end;
        const std::string_view link = text.substr(mark + 3, end - mark - 3);
        // The authority is cut off first, so an "@" in the path or query is not taken for the end
        // of a user name.
        std::string_view authority = link.substr(0, link.find_first_of("/?#"));
        std::string_view rest = link.substr(authority.size());
        // The last "@" counts: a password that itself holds an "@" is dropped whole.
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        const auto cut = rest.find_first_of("?#");
        out.append(text.substr(done, mark + 3 - done));
        out.append(authority);
        out.append(rest.substr(0, cut));
        // The ellipsis shows that something was left out; a fragment without a query is marked the
        // same way.
        if (cut != std::string_view::npos) out += "?\u2026";
        done = end;
        mark = end - 3;  // the next search starts where this link ended
    }
    out.append(text.substr(done));
    return out;
}

// Fills in the empty callbacks, so line() can call both without checking.
EventLog::EventLog(Options options) : options_(std::move(options)) {
    if (!options_.write) options_.write = toStandardOutput;
    if (!options_.clock) options_.clock = localClock;
}

// In quiet mode only problems pass, and a hint goes with its line or not at all. Both writes
// happen under the caller's lock, so no other event comes between them.
void EventLog::line(bool problem, const std::string& text, const std::optional<std::string>& hint) {
    if (options_.quiet && !problem) return;
    // Whatever came from outside is shown, never obeyed by the terminal.
    options_.write(options_.clock() + " " + terminalSafe(text));
    if (hint) options_.write(options_.clock() + " " + terminalSafe(*hint));
}

// Falls back to "a phone" before the first list has arrived, for an empty ID and for one the last
// list does not hold.
std::string EventLog::phone(std::string_view pairingID) {
    if (peers_ && !pairingID.empty()) {
        for (const auto& p : *peers_) {
            if (sameID(p.ID, pairingID)) return quoted(p.Name);
        }
    }
    return "a phone";
}

// Reports an invalid registration every time but connecting only once, so retries do not fill the
// log. Other texts are ignored here; connected() writes its own line.
void EventLog::status(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (text == remote::kStatusInvalid) {
        line(true, std::string(text));
    } else if (text == remote::kStatusConnecting && !toldConnecting_) {
        toldConnecting_ = true;
        line(false, std::string(text));
    }
}

void EventLog::phones(const std::vector<remote::Peer>& peers) {
    std::lock_guard lock(mutex_);
    // A successful fetch ends the run of failures, so the same error is told again if it comes
    // back.
    lastPeerError_.clear();
    // The first list is told as a whole, even when empty; later ones only by difference. From
    // phones A and B to B and C, the log says C was paired and A removed.
    if (!peers_) {
        std::string names;
        for (const auto& p : peers) names += (names.empty() ? "" : ", ") + quoted(p.Name);
        line(false, peers.empty() ? "No paired phones" : "Paired phones: " + names);
        peers_ = peers;
        return;
    }
    const auto listed = [](const std::vector<remote::Peer>& list, const remote::Peer& p) {
        for (const auto& q : list) {
            if (sameID(q.ID, p.ID)) return true;
        }
        return false;
    };
    for (const auto& p : peers) {
        if (!listed(*peers_, p)) line(false, "Phone paired: " + quoted(p.Name));
    }
    for (const auto& p : *peers_) {
        if (!listed(peers, p)) line(false, "Phone removed: " + quoted(p.Name));
    }
    // Replaced only after both comparisons, since a removed phone's name is found only in the old
    // list. A mere change of name writes no line but is used from here on.
    peers_ = peers;
}

// Fetches may fail over and over for one reason; the line is repeated only when the text differs
// or a list arrived in between.
void EventLog::phonesUnavailable(const Error& err) {
    std::lock_guard lock(mutex_);
    const std::string text = describe(err);
    if (text == lastPeerError_) return;
    lastPeerError_ = text;
    line(true, "Could not fetch the phone list: " + text);
}

void EventLog::workerStopped(const Error& err) {
    std::lock_guard lock(mutex_);
    line(true, "Transfer worker stopped: " + describe(err));
}

void EventLog::connected() {
    std::lock_guard lock(mutex_);
    // Lets the next outage show the unresolved-name hint again.
    toldUnresolved_ = false;
    line(false, std::string(remote::kStatusConnected));
}

void EventLog::disconnected(const Error& reason, bool wasConnected, std::chrono::milliseconds retryIn) {
    std::lock_guard lock(mutex_);
    std::optional<std::string> hint = remote::unresolvedNameHint(reason, options_.service);
    // The hint is given once between two connections, while the failure line itself is written for
    // each attempt.
    if (hint && toldUnresolved_) hint.reset();
    if (hint) toldUnresolved_ = true;
    line(true,
         std::string(wasConnected ? "Connection lost: " : "Could not connect: ") + describe(reason) +
             "; next try in " + duration(retryIn),
         hint);
}

void EventLog::sessionOpened(const remote::SessionEvent& session) {
    std::lock_guard lock(mutex_);
    line(false, "Session opened: " + phone(session.pairingID) + " (session " + session.sessionID + ")");
}

void EventLog::sessionFailed(const remote::SessionEvent& session, const Error& reason) {
    std::lock_guard lock(mutex_);
    std::optional<std::string> hint;
    if (is(reason, remote::errSSHUnreachable)) {
        const std::string port = std::to_string(options_.sshPort);
        hint = "This PC's SSH server did not answer on port " + port +
               ": check it with fenn-companion check-ssh --port " + port;
    }
    line(true, "Session for " + phone(session.pairingID) + " (session " + session.sessionID +
                   ") failed: " + describe(reason),
         hint);
}

void EventLog::sessionClosed(const remote::SessionEvent& session, const remote::SessionTotals& totals) {
    std::lock_guard lock(mutex_);
    line(false, "Session closed: " + phone(session.pairingID) + " (session " + session.sessionID + ") after " +
                    duration(totals.duration) + ", " + byteCount(totals.toPhone) + " to the phone, " +
                    byteCount(totals.fromPhone) + " from it");
}

void EventLog::copyStarted(const tr::Job& job) {
    std::lock_guard lock(mutex_);
    // Only items of type "file" add bytes, though every item is counted: a folder and a 3-byte
    // file read "2 items (3 B)".
    int64_t bytes = 0;
    for (const auto& it : job.Items) {
        if (it.Type == "file") bytes += it.Size;
    }
    const bool sending = job.Role == tr::kRoleSource;
    line(false, "Copy started: job " + job.ID + " for " + phone(job.PeerID) + ", " +
                    (sending ? "sending " : "receiving ") + std::to_string(job.Items.size()) +
                    (job.Items.size() == 1 ? " item (" : " items (") + byteCount(static_cast<uint64_t>(bytes)) + ")");
}

void EventLog::copyEnded(const tr::Job& job, const tr::Receipt& receipt) {
    std::lock_guard lock(mutex_);
    // Receipts of a copy still under way are passed over in silence.
    if (!receipt.isFinal()) return;
    if (receipt.Status == tr::receipt::completed) {
        // A negative count is raised to 0 before the cast, as -1 would otherwise turn into the
        // largest uint64_t.
        line(false, "Copy completed: job " + job.ID + ", " + std::to_string(receipt.CompletedItems) +
                        (receipt.CompletedItems == 1 ? " item (" : " items (") +
                        byteCount(static_cast<uint64_t>(std::max<int64_t>(0, receipt.Bytes))) + ")");
    } else if (receipt.Status == tr::receipt::attention) {
        line(true, "Copy needs attention: job " + job.ID + ": " + receipt.Error);
    } else {
        // Takes every final status other than completed and attention as a cancellation.
        line(false, "Copy cancelled: job " + job.ID + ": " + receipt.Error);
    }
}

void EventLog::downloadStarted(const tr::DownloadJob& request) {
    std::lock_guard lock(mutex_);
    // Names the link by its host only, as its query may carry a key.
    line(false, "Download started: " + request.ID + " from " + remote::hostOf(request.URL) + " to " +
                    homePath(request.Destination) + " for " + phone(request.PeerID));
}

void EventLog::downloadEnded(const tr::DownloadJob& request, const tr::Receipt& receipt) {
    std::lock_guard lock(mutex_);
    const std::string what = request.ID + " to " + homePath(request.Destination);
    // The error text may quote the link, so it is shortened before it is logged.
    const std::string error = withoutLinkSecrets(receipt.Error);
    if (receipt.Status == tr::receipt::completed) {
        line(false, "Download completed: " + what + ", " +
                        byteCount(static_cast<uint64_t>(std::max<int64_t>(0, receipt.Bytes))));
    } else if (receipt.Status == tr::receipt::attention) {
        line(true, "Download needs attention: " + what + ": " + error);
    } else if (receipt.Status == tr::receipt::cancelled) {
        line(false, "Download cancelled: " + what);
    } else {
        // Unlike copyEnded(), no status is passed over: one that is none of the three above is
        // told as stopped, with the error if there is one.
        line(false, "Download stopped: " + what + (error.empty() ? "" : ": " + error));
    }
}

void EventLog::downloadRefused(const tr::DownloadJob& request, const tr::Receipt& receipt) {
    std::lock_guard lock(mutex_);
    // Logged as a problem, so a refusal shows in quiet mode too.
    line(true, "Download refused: " + request.ID + " to " + homePath(request.Destination) + " for " +
                   phone(request.PeerID) + ": " + withoutLinkSecrets(receipt.Error));
}

void EventLog::searchStarted(const tr::searchRequest& request) {
    std::lock_guard lock(mutex_);
    line(false, "Search started: " + homePath(request.Path) + " for " + phone(request.PeerID));
}

}  // namespace fenn::app
