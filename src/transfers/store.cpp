// The platform-free half of the store: names, path rules and the whole-file
// read and write built on a Root's operations.
#include "transfers/store.hpp"

#include <array>
#include <cctype>

#include "core/clock.hpp"

namespace fenn::transfers {

const ErrorIdentity errNeedsReview{
    "Copy needs review. A file changed, a destination is occupied, or this filesystem cannot publish safely."};

std::string workerFile(std::string_view id, std::string_view suffix) {
    std::string out(kWorkerDirectory);
    out += '/';
    out += id;
    out += suffix;
    return out;
}

bool isSkipName(std::string_view name) {
    static constexpr std::array<std::string_view, 5> kSkip = {".fenn-transfers", ".git", "node_modules", ".build",
                                                              "__pycache__"};
    for (auto s : kSkip) {
        if (s == name) return true;
    }
    return false;
}

namespace {

// Lexical clean of a "/"-separated path: repeated slashes merged, "."
// dropped, "x/.." removed, no trailing slash, "." for nothing.
std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    size_t leadingDots = 0;  // ".." elements a relative path cannot drop
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        const std::string_view elem = path.substr(i, j - i);
        i = j + 1;
        if (elem.empty() || elem == ".") continue;
        if (elem == "..") {
            if (parts.size() > leadingDots) {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(elem);
                ++leadingDots;
            }
            continue;
        }
        parts.push_back(elem);
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (upper(a[i]) != upper(b[i])) return false;
    }
    return true;
}

bool isReservedBase(std::string_view base) {
    if (base.size() == 3) {
        for (auto name : {"CON", "PRN", "AUX", "NUL"}) {
            if (equalFold(base, name)) return true;
        }
    }
    if (base.size() >= 4 && (equalFold(base.substr(0, 3), "COM") || equalFold(base.substr(0, 3), "LPT"))) {
        const std::string_view digit = base.substr(3);
        if (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') return true;
        // Windows counts the superscript digits one, two and three too.
        return digit == "\u00b9" || digit == "\u00b2" || digit == "\u00b3";
    }
    return equalFold(base, "CONIN$") || equalFold(base, "CONOUT$");
}

// A component Windows would open as a device. Whatever follows a first "."
// or ":" and trailing spaces are ignored; a reserved name with such an
// extension is refused too (some Windows versions resolve it to the device,
// and a fixed rule must not depend on which one the peer runs).
bool isReservedComponent(std::string_view elem) {
    std::string_view base = elem.substr(0, elem.find_first_of(".:"));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    return isReservedBase(base);
}

// Whether the first component of a path reaches the worker's directory on
// some file system: Windows drops trailing dots and spaces, ignores case,
// and answers to the short form ("FENN-T~1") of the name as well. The rule
// is the same everywhere, so a path a phone writes means the same on every
// computer.
bool namesWorkerDirectory(std::string_view first) {
    while (!first.empty() && (first.back() == '.' || first.back() == ' ')) first.remove_suffix(1);
    if (equalFold(first, kTopDirectory)) return true;
    constexpr std::string_view shortForm = "FENN-T~";
    if (first.size() <= shortForm.size() || !equalFold(first.substr(0, shortForm.size()), shortForm)) return false;
    for (char c : first.substr(shortForm.size())) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

bool safePath(std::string_view path) {
    if (path.empty() || path == ".") return false;
    if (cleanPath(path) != path) return false;
    if (path.front() == '/') return false;
    if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
    if (path == ".." || path.starts_with("../")) return false;
    if (namesWorkerDirectory(path.substr(0, path.find('/')))) return false;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        if (isReservedComponent(path.substr(i, j - i))) return false;
        i = j + 1;
    }
    return true;
}

Result<std::string> readLimited(const Root& root, std::string_view name, int64_t limit) {
    auto file = root.openRead(name);
    if (!file) return fail(std::move(file.error()));
    auto st = file->status();
    if (!st) return fail(std::move(st.error()));
    return readAll(*file, *st, limit);
}

Result<std::string> readAll(File& file, const FileStatus& status, int64_t limit) {
    const FileStatus* st = &status;
    if (st->type != FileType::Regular || st->size > limit || limit < 0) return fail(errNeedsReview);
    std::string out;
    out.resize(static_cast<size_t>(st->size) + 1);
    size_t have = 0;
    // Read until end of file or one byte past the limit, so a file that grew
    // since its status was taken is caught without reading it all.
    for (;;) {
        if (have == out.size()) {
            if (static_cast<int64_t>(have) > limit) return fail(errNeedsReview);
            out.resize(std::min<size_t>(static_cast<size_t>(limit) + 1, out.size() * 2 + 4096));
        }
        auto n = file.read(out.data() + have, out.size() - have);
        if (!n) return fail(std::move(n.error()));
        if (*n == 0) break;
        have += *n;
    }
    if (static_cast<int64_t>(have) > limit) return fail(errNeedsReview);
    out.resize(have);
    return out;
}

Status writeWhole(const Root& root, std::string_view name, std::string_view bytes) {
    const size_t slash = name.rfind('/');
    const std::string dir = slash == std::string_view::npos ? "." : std::string(name.substr(0, slash));
    // Exclusive creation plus a nanosecond stamp gives every write its own
    // temporary name; on the rare clash (a coarse clock, two writers in one
    // tick) the next stamp is taken.
    std::string tmp;
    Result<File> file = fail(errNeedsReview);
    int64_t stamp = nowNanos();
    for (int attempt = 0; attempt < 16; ++attempt, ++stamp) {
        tmp = std::string(name) + "." + std::to_string(stamp) + std::string(names::tmpSuffix);
        file = root.createExclusive(tmp, 0600);
        if (file || !is(file.error(), std::errc::file_exists)) break;
    }
    if (!file) return fail(std::move(file.error()));
    Status written = file->writeAll(bytes);
    if (written) written = file->sync();
    if (Status closed = file->close(); written && !closed) written = closed;
    if (!written) {
        (void)root.remove(tmp);
        return written;
    }
    if (Status renamed = root.rename(tmp, name); !renamed) {
        // Only a failed rename leaves the temporary name ours to delete:
        // after a rename it may already belong to another writer.
        (void)root.remove(tmp);
        return renamed;
    }
    return root.syncDirectory(dir);
}

// The same on every platform: it goes through Root alone.
Result<Root> setUpDirectories(const Config& config) {
    auto home = homeDirectory(config);
    if (!home) return fail(std::move(home.error()));
    auto root = Root::open(*home);
    if (!root) return fail(std::move(root.error()));
    for (std::string_view dir : {kTopDirectory, kWorkerDirectory}) {
        if (auto made = root->makeDirectory(dir, 0700); !made && !is(made.error(), std::errc::file_exists))
            return fail(std::move(made.error()));
        auto st = root->statNoFollow(dir);
        if (!st || st->type != FileType::Directory) return fail(errNeedsReview);
        if (auto mode = root->chmod(dir, 0700); !mode) return fail(std::move(mode.error()));
    }
    return root;
}

}  // namespace fenn::transfers
