/*
 * Gathers the helpers the phone's commands share: escaped error reports, lookup of a paired
 * computer, random names, tables and sizes for the terminal, interruptible waiting, a
 * self-removing scratch directory, and access to worker files on a computer over SSH. The worker
 * file functions prepend one directory check to a shell body, run it through an SshLink with names
 * and sizes as arguments, and turn the exit status into a result or an error. Reads ask for one
 * byte more than the limit, so that a caller can tell a file that is too long from one that just
 * fits. The signal handler and the waiting loop share one atomic flag.
 */
#include "phone_tools.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <iterator>
#include <optional>
#include <span>

#include "core/encoding.hpp"

namespace fenn::phone {

// Texts from outside (names, paths, receipts, ssh's messages) reach the
// terminal escaped, line by line: a message may quote several lines of
// ssh's or find's.
int report(const std::string& text) {
    size_t start = 0;
    for (;;) {
        // On the last line end is npos, and end - start is then still larger than what remains, so
        // substr stops at the end of the text. A text without a line break prints one line, an
        // empty text an empty line.
        const size_t end = text.find('\n', start);
        std::fprintf(stderr, "%s\n", terminalSafe(std::string_view(text).substr(start, end - start)).c_str());
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return 1;  // the status of a reported error
}


// Changes ASCII letters only, whatever the locale, so the bytes of a UTF-8 name beyond ASCII stay
// as they are and must match exactly.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}


// Goes through the whole list instead of stopping at the first match, because names need not be
// unique and a second match must be refused. The stored DeviceID is compared as it is, so it has
// to be in lower case already, as pairing saves it. The result is a copy, independent of the
// profile.
Result<Computer> findComputer(const Profile& profile, const std::string& which) {
    std::optional<Computer> found;
    for (const auto& c : profile.Computers) {
        if (c.DeviceID == lower(which) || lower(c.Name) == lower(which)) {
            if (found)
                return fail(Error("More than one paired computer is called \"" + which + "\"; use its device ID"));
            found = c;
        }
    }
    if (!found) return fail(Error("No paired computer \"" + which + "\" (see \"fenn-phone computers\")"));
    return *found;
}



Result<std::string> newUUID() {
    unsigned char b[16];
    if (auto ok = randomBytes(b, sizeof b); !ok) return fail(ok.error());
    // Sets the version 4 and variant bits of a random UUID, leaving the other 122 bits random: a
    // byte 6 of 0xab becomes 0x4b, a byte 8 of 0xff becomes 0xbf.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    const std::string hex = hexEncode(std::span<const uint8_t>(b, sizeof b));
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}


// Eight random bytes give 16 hex digits, which are fit for a file name and need no quoting in a
// shell.
Result<std::string> randomSuffix() {
    unsigned char b[8];
    if (auto ok = randomBytes(b, sizeof b); !ok) return fail(ok.error());
    return hexEncode(std::span<const uint8_t>(b, sizeof b));
}


std::string humanBytes(int64_t n) {
    if (n < 1024) return std::to_string(n) + " B";
    static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    double v = static_cast<double>(n);
    size_t unit = 0;
    // The first division happens before any test, so unit 0 already means KiB. For 5242880, v
    // becomes 5120, one more round makes it 5 with unit 1, and the text is "5.0 MiB". The bound on
    // unit keeps huge values in PiB.
    for (v /= 1024; v >= 1024 && unit + 1 < std::size(units); v /= 1024) ++unit;
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", v, units[unit]);
    return text;
}

std::string shownBytes(int64_t n, bool exact) { return exact ? std::to_string(n) : humanBytes(n); }

std::string localTime(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm parts {};
    char text[64];
    if (::localtime_r(&t, &parts) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts) == 0)
        return "@" + std::to_string(seconds);  // beyond what the calendar shows
    return text;
}

namespace {

// Columns count characters, not bytes: a name in UTF-8 takes one column
// a character (wide scripts aside).
size_t columnsOf(std::string_view text) {
    size_t n = 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted: "é" is the bytes
    // C3 A9 and counts once.
    for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return n;
}

}  // namespace

// Works in two passes, since a column's width is known only after the headings and all rows are
// measured. The numbers in right are column indexes from 0. Cells beyond the headings are left
// out, and a row may be shorter than the headings.
std::string formatTable(const std::vector<std::string>& headings, const std::vector<std::vector<std::string>>& rows,
                        const std::vector<size_t>& right) {
    std::vector<size_t> widths(headings.size(), 0);
    const auto measure = [&](const std::vector<std::string>& row) {
        for (size_t i = 0; i < row.size() && i < widths.size(); ++i) widths[i] = std::max(widths[i], columnsOf(row[i]));
    };
    measure(headings);
    for (const auto& row : rows) measure(row);
    std::string out;
    const auto line = [&](const std::vector<std::string>& row) {
        std::string text;
        for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
            const bool last = i + 1 == row.size();
            // Cannot wrap below zero, because measure has seen this same row. A row given to line
            // without being measured first could ask for an enormous pad.
            const std::string pad(widths[i] - columnsOf(row[i]), ' ');
            const bool toRight = std::find(right.begin(), right.end(), i) != right.end();
            // With a width of 5, "abc" becomes "  abc" in a right-aligned column and "abc  "
            // elsewhere; a last cell aligned left gets no padding.
            text += toRight ? pad + row[i] : last ? row[i] : row[i] + pad;
            if (!last) text += "  ";
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        out += text + "\n";
    };
    line(headings);
    for (const auto& row : rows) line(row);
    return out;
}

std::string selfPath() {
    std::string path(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    // readlink adds no terminator and cuts a long path silently, so a completely filled buffer
    // counts as a failure. Callers must expect an empty string.
    if (n <= 0 || static_cast<size_t>(n) >= path.size()) return "";
    path.resize(static_cast<size_t>(n));
    return path;
}

std::atomic<bool> gInterrupted{false};

namespace {
// Does nothing but set the flag, since little else is allowed inside a signal handler; loops
// elsewhere have to look at it.
void onInterrupt(int) { gInterrupted = true; }
}  // namespace

void stopOnSignals() {
    // The zeroed flags leave out SA_RESTART, so a blocking system call can return with EINTR on a
    // signal instead of resuming.
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

// Sleeps in slices of 50 ms so that an interrupt is noticed soon, and may therefore pass the given
// time by about one slice. It returns at once if the time is past or the flag is set; callers
// check the flag to tell which.
void sleepUntil(std::chrono::steady_clock::time_point when) {
    while (!gInterrupted && std::chrono::steady_clock::now() < when)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

Status Scratch::make(const std::string& prefix) {
    std::string tmpl = prefix + "XXXXXX";
    // mkdtemp replaces the X's in place and creates the directory for this user alone. path_ is
    // set only after success, so the destructor never removes a directory that was not made here.
    if (::mkdtemp(tmpl.data()) == nullptr)
        return fail(Error::wrap("Could not make a private directory", Error::fromErrno(errno)));
    path_ = tmpl;
    return {};
}

Scratch::~Scratch() {
    if (path_.empty()) return;
    // The error_code form keeps a failed removal from throwing out of the destructor; the failure
    // is ignored.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

namespace {

// Comes before each body: it moves to the home directory and sets d, which the bodies use as a
// relative path. Both levels are tested for links, so that a link in place of either does not lead
// the script elsewhere.
constexpr const char* kWorkerDirectoryCheck = R"(cd || exit 90
d=.fenn-transfers/v1
if [ -L .fenn-transfers ] || [ -L "$d" ]; then exit 91; fi
)";

// Makes standard input the whole content of the worker file "$1", if it
// arrives whole ("$2" bytes), under the temporary name "$3" first. The
// directory is looked at again once made: mkdir -p follows links.
constexpr const char* kWriteBody = R"(umask 077
if [ ! -d "$d" ]; then mkdir -p "$d" || exit 92; fi
if [ -L .fenn-transfers ] || [ -L "$d" ] || [ ! -d "$d" ]; then exit 91; fi
t="$d/$1.$3.tmp"
set -C
cat > "$t" || { rm -f "$t"; exit 93; }
n=$(wc -c < "$t") && [ $n -eq "$2" ] || { rm -f "$t"; exit 94; }
sync "$t" 2>/dev/null
mv -f "$t" "$d/$1" || { rm -f "$t"; exit 93; }
sync "$d" 2>/dev/null
exit 0
)";

// The first "$2" bytes of the worker file "$1" if it is a plain file.
constexpr const char* kReadBody = R"(f=$d/$1
if [ -L "$f" ]; then exit 11; fi
if [ ! -e "$f" ]; then exit 10; fi
[ -f "$f" ] || exit 11
head -c "$2" < "$f" || exit 12
)";

// For each name after "$1", a header line and the first "$1" bytes: "N"
// (no such file), "L" (a link or not a plain file) or "F LENGTH". The
// bytes pass through a variable so that the length told is the length
// sent, whatever the worker does to the file meanwhile.
constexpr const char* kReadManyBody = R"(LC_ALL=C
export LC_ALL
l=$1
shift
for n; do
  f=$d/$n
  if [ -L "$f" ]; then echo L; continue; fi
  if [ ! -e "$f" ]; then echo N; continue; fi
  if [ ! -f "$f" ]; then echo L; continue; fi
  c=$(head -c "$l" < "$f" && echo x) || { echo N; continue; }
  c=${c%x}
  printf 'F %d\n%s' "${#c}" "$c"
done
)";

// rm -f also succeeds when the file is already gone, so a removal can be repeated.
constexpr const char* kRemoveBody = R"(rm -f "$d/$1" || exit 93
)";

}  // namespace

std::string workerScript(std::string_view body) {
    std::string script = kWorkerDirectoryCheck;
    script += body;
    return script;
}

// The first two cases wrap errTransferDirectoryRefused, so callers can recognise them by identity
// rather than by text. Codes without a case of their own get the general message.
Error workerFileError(const SshLink& link, int code) {
    const std::string& name = link.target().name;
    switch (code) {
        case workerExit::kNoHome:
            return Error::wrap("No home directory on " + name, Error(errTransferDirectoryRefused));
        case workerExit::kBadWorkerDirectory:
            return Error::wrap("The transfer directory on " + name + " is not a plain directory",
                               Error(errTransferDirectoryRefused));
        case workerExit::kNoWorkerDirectory: return Error("Could not create the transfer directory on " + name);
        case workerExit::kWriteIncomplete: return Error("A file did not arrive whole on " + name);
        default: return Error("Could not use the transfer directory on " + name);
    }
}

// Sends the content on standard input and its size as an argument, so that the script can detect a
// transfer cut short. The file takes its final name by a rename once it is whole, and the random
// suffix keeps two writers of the same name from sharing a temporary file.
Status writeWorkerFile(SshLink& link, const std::string& name, const std::string& content,
                       std::chrono::milliseconds timeout) {
    auto suffix = randomSuffix();
    if (!suffix) return fail(suffix.error());
    RunSpec spec;
    spec.input = content;
    spec.timeout = timeout;
    static const std::string script = workerScript(kWriteBody);
    auto written = link.run(script, {name, std::to_string(content.size()), *suffix}, spec);
    if (!written) return fail(written.error());
    if (written->exitCode != 0) return fail(workerFileError(link, written->exitCode));
    return {};
}

Status removeWorkerFile(SshLink& link, const std::string& name, std::chrono::milliseconds timeout) {
    RunSpec spec;
    spec.timeout = timeout;
    static const std::string script = workerScript(kRemoveBody);
    auto removed = link.run(script, {name}, spec);
    if (!removed) return fail(removed.error());
    if (removed->exitCode != 0) return fail(workerFileError(link, removed->exitCode));
    return {};
}

// An absent file is a success with an empty optional, distinct from a present file of zero bytes.
// With a limit of 100, a file of 500 bytes comes back as 101 bytes: the caller must compare the
// size with the limit, as no error is raised here.
Result<std::optional<std::string>> readWorkerFile(SshLink& link, const std::string& name, int64_t limit,
                                                  std::chrono::milliseconds timeout) {
    RunSpec spec;
    spec.outLimit = static_cast<size_t>(limit) + 1;
    spec.timeout = timeout;
    static const std::string script = workerScript(kReadBody);
    auto read = link.run(script, {name, std::to_string(limit + 1)}, spec);
    if (!read) return fail(read.error());
    if (read->exitCode == workerExit::kNoFile || read->exitCode == workerExit::kVanished)
        return std::optional<std::string>();
    if (read->exitCode == workerExit::kNotPlainFile)
        return fail(Error::wrap(name + " on " + link.target().name + " is not a plain file",
                                Error(errNotPlainWorkerFile)));
    if (read->exitCode != 0) return fail(workerFileError(link, read->exitCode));
    return std::optional<std::string>(std::move(read->out));
}

// Reads exactly count records, in the order the names were sent. Contents are taken by their
// length, so they may hold line breaks: "N\nF 3\nabcL\n" with a count of 3 gives an absent file,
// "abc" and a file that is not plain. Anything out of form voids the whole answer, since later
// records could no longer be located.
std::optional<std::vector<WorkerFile>> parseWorkerFiles(std::string_view out, size_t count, int64_t limit) {
    std::vector<WorkerFile> files;
    files.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const size_t end = out.find('\n');
        if (end == std::string_view::npos || end > 24) return std::nullopt;
        const std::string_view header = out.substr(0, end);
        out.remove_prefix(end + 1);
        WorkerFile file;
        if (header == "N") {
            file.kind = WorkerFile::Kind::absent;
        } else if (header == "L") {
            file.kind = WorkerFile::Kind::notPlain;
        } else if (header.size() >= 3 && header.starts_with("F ")) {
            int64_t length = 0;
            for (const char c : header.substr(2)) {
                // Testing length before the multiplication stops a long run of digits from
                // overflowing it.
                if (c < '0' || c > '9' || length > limit + 1) return std::nullopt;
                length = length * 10 + (c - '0');
            }
            // limit + 1 is still valid, as it marks a file longer than the limit. The second test
            // refuses an answer that ends before the content it announced.
            if (length > limit + 1 || static_cast<size_t>(length) > out.size()) return std::nullopt;
            file.kind = WorkerFile::Kind::present;
            file.bytes = std::string(out.substr(0, static_cast<size_t>(length)));
            out.remove_prefix(static_cast<size_t>(length));
        } else {
            return std::nullopt;
        }
        files.push_back(std::move(file));
    }
    if (!out.empty()) return std::nullopt;
    return files;
}

// Reads all the files in one remote run instead of one per name; result i belongs to names[i]. A
// missing file or a link is told in its own entry and does not fail the others.
Result<std::vector<WorkerFile>> readWorkerFiles(SshLink& link, const std::vector<std::string>& names, int64_t limit,
                                                std::chrono::milliseconds timeout) {
    if (names.empty()) return std::vector<WorkerFile>();
    RunSpec spec;
    // Room per file for limit + 1 bytes of content and 31 more for its header line, which the
    // parser accepts up to 24 characters and a line break.
    spec.outLimit = names.size() * (static_cast<size_t>(limit) + 32);
    spec.timeout = timeout;
    static const std::string script = workerScript(kReadManyBody);
    // The script shifts this first argument off and takes the rest as names, so the size has to
    // come first.
    std::vector<std::string> args{std::to_string(limit + 1)};
    args.insert(args.end(), names.begin(), names.end());
    auto read = link.run(script, args, spec);
    if (!read) return fail(read.error());
    if (read->exitCode != 0) return fail(workerFileError(link, read->exitCode));
    auto files = parseWorkerFiles(read->out, names.size(), limit);
    if (!files) return fail(Error("Unexpected answer from " + link.target().name + " reading its worker files"));
    return std::move(*files);
}

}  // namespace fenn::phone
