#include "transfers/search/publish.hpp"

#include <algorithm>

namespace fenn::transfers {
namespace {

bool byPath(const searchEntry* a, const searchEntry* b) { return a->Path < b->Path; }

std::vector<const searchEntry*> sortedView(const searchListing& listing) {
    std::vector<const searchEntry*> out;
    out.reserve(listing.size());
    for (const searchEntry& e : listing) out.push_back(&e);
    std::sort(out.begin(), out.end(), byPath);
    return out;
}

Result<std::string> pageName(std::string_view id, std::string_view cursor) {
    auto token = searchToken();
    if (!token) return fail(std::move(token.error()));
    std::string name(id);
    name += '-';
    name += cursor;
    name += '-';
    name += *token;
    name += names::searchPageSuffix;
    return name;
}

// A page is written like every worker file (a temporary name, flushed to
// stable storage, then renamed over), but the directory is flushed once for
// all the pages of a feed, before the feed that names them, rather than
// once per page: a full listing is hundreds of pages.
Status writePage(const Root& root, const std::string& file, std::string_view bytes) {
    std::string tmp;
    Result<File> out = fail(errNeedsReview);
    int64_t stamp = nowNanos();
    for (int attempt = 0; attempt < 16; ++attempt, ++stamp) {
        tmp = file + "." + std::to_string(stamp) + std::string(names::tmpSuffix);
        out = root.createExclusive(tmp, 0600);
        if (out || !is(out.error(), std::errc::file_exists)) break;
    }
    if (!out) return fail(std::move(out.error()));
    Status written = out->writeAll(bytes);
    if (written) written = out->sync();
    if (Status closed = out->close(); written && !closed) written = closed;
    if (written) written = root.rename(tmp, file);
    if (!written) (void)root.remove(tmp);
    return written;
}

void removePages(const Root& root, const std::vector<std::string>& pages) {
    for (const std::string& page : pages) (void)root.remove(workerFile(page, ""));
}

// The full pages of the last "ready" feed may answer this ask again: they
// carry exactly the current listing, and every one of them is still on
// disk and young enough not to age out while the phone fetches them.
bool reusable(const Root& root, const searchScope& scope, int64_t reuseMillis) {
    if (!scope.pagesFull || scope.cursor.empty() || !scope.current || scope.delivered != scope.current) return false;
    if (nowMillis() - scope.pagesWritten >= reuseMillis) return false;
    for (const std::string& page : scope.pages) {
        auto st = root.statNoFollow(workerFile(page, ""));
        if (!st) return false;
    }
    return true;
}

}  // namespace

searchChanges searchDiff(const searchListing* delivered, const searchListing& current, bool full) {
    searchChanges out;
    std::vector<const searchEntry*> now = sortedView(current);
    if (full || delivered == nullptr) {
        out.entries = std::move(now);
        return out;
    }
    const std::vector<const searchEntry*> before = sortedView(*delivered);
    size_t i = 0, j = 0;
    while (i < now.size() || j < before.size()) {
        if (j == before.size() || (i < now.size() && now[i]->Path < before[j]->Path)) {
            out.entries.push_back(now[i++]);
        } else if (i == now.size() || before[j]->Path < now[i]->Path) {
            out.removed.push_back(before[j++]->Path);
        } else {
            if (!(*now[i] == *before[j])) out.entries.push_back(now[i]);
            ++i;
            ++j;
        }
    }
    return out;
}

std::string searchFeedFile(std::string_view id) {
    std::string name(id);
    name += searchName("-feed.json");
    return workerFile(name, "");
}

bool sameListing(const searchListing& a, const searchListing& b) {
    if (a.size() != b.size()) return false;
    if (a == b) return true;
    // An unchanged folder usually lists in the same order; when it does
    // not, compare by path.
    const std::vector<const searchEntry*> x = sortedView(a), y = sortedView(b);
    for (size_t i = 0; i < x.size(); ++i) {
        if (!(*x[i] == *y[i])) return false;
    }
    return true;
}

Status publishSearch(const Root& root, searchScope& scope, int64_t reuseMillis) {
    searchFeed f;
    f.ID = scope.request.ID;
    f.RequestID = scope.request.RequestID;
    f.Path = scope.request.Path;
    f.Base = scope.request.Cursor;
    f.CheckedAt = scope.checked;
    f.Status = scope.issue;

    if (!scope.current || !scope.issue.empty()) {
        // No listing to show, or the last scan failed: the feed says so and
        // the pages and cursor already delivered stay for later.
        if (!scope.current && scope.issue.empty()) f.Status = std::string(feed::indexing);
        if (Status st = writeJSON(root, searchFeedFile(f.ID), f); !st) return st;
        scope.served = scope.request.RequestID;
        return {};
    }

    f.Status = std::string(feed::ready);
    f.Full = scope.cursor.empty() || scope.cursor != scope.request.Cursor;
    if (f.Full && reusable(root, scope, reuseMillis)) {
        // The cursor names the listing the pages hold, so it stays with
        // them; the feed is new in everything that answers this ask.
        f.Cursor = scope.cursor;
        f.Pages = scope.pages;
        if (Status st = writeJSON(root, searchFeedFile(f.ID), f); !st) return st;
        scope.served = scope.request.RequestID;
        return {};
    }
    auto cursor = searchToken();
    if (!cursor) return fail(std::move(cursor.error()));
    f.Cursor = std::move(*cursor);
    const searchChanges changes = searchDiff(scope.delivered.get(), *scope.current, f.Full);

    searchPage page;
    size_t e = 0, r = 0;
    while (e < changes.entries.size() || r < changes.removed.size()) {
        size_t m = std::min(kPageMaxItems, changes.entries.size() - e);
        size_t o = std::min(kPageMaxItems, changes.removed.size() - r);
        page.Entries.clear();
        page.Removed.clear();
        for (size_t k = 0; k < m; ++k) page.Entries.push_back(*changes.entries[e + k]);
        for (size_t k = 0; k < o; ++k) page.Removed.emplace_back(changes.removed[r + k]);
        std::string bytes = json::encode(page);
        while (bytes.size() > kPageMaxBytes) {
            // One entry's path is at most 4,096 bytes, so a page of one
            // entry and one path always fits.
            if (m <= 1 && o <= 1) return fail(errNeedsReview);
            m = (m + 1) / 2;
            o = (o + 1) / 2;
            page.Entries.resize(m);
            page.Removed.resize(o);
            bytes = json::encode(page);
        }
        auto named = pageName(f.ID, f.Cursor);
        if (!named) return fail(std::move(named.error()));
        std::string name = std::move(*named);
        // Pages written before a failure stay behind, named by no feed,
        // until they age out.
        if (Status st = writePage(root, workerFile(name, ""), bytes); !st) return st;
        f.Pages.push_back(std::move(name));
        e += m;
        r += o;
    }

    if (!f.Pages.empty()) {
        if (Status st = root.syncDirectory(kWorkerDirectory); !st) return st;
    }
    if (Status st = writeJSON(root, searchFeedFile(f.ID), f); !st) return st;
    removePages(root, scope.previousPages);
    scope.previousPages = std::move(scope.pages);
    scope.pages = std::move(f.Pages);
    scope.pagesFull = f.Full;
    scope.pagesWritten = nowMillis();
    scope.cursor = std::move(f.Cursor);
    scope.delivered = scope.current;
    scope.served = scope.request.RequestID;
    return {};
}

}  // namespace fenn::transfers
