// The search scan and feed publication on a synthetic tree of 200,000
// entries (2,000 directories nested to depth 6, hidden names and links
// among them), beside `find -printf` on the same tree in the same run.
//
//   search_bench [DIR]              the comparison (default DIR: a fresh
//                                   directory under /tmp, removed after)
//   search_bench --scan-only DIR    one scan of DIR's tree, for counting its
//                                   system calls (bench/search_scan.sh)
//
// Prints wall and CPU times of the cold and warm scans and of find, the
// ratio find/scan, the publication time of the full feed and peak memory.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "transfers/search/publish.hpp"
#include "transfers/search/request.hpp"

namespace fs = std::filesystem;
using namespace fenn;
using namespace fenn::transfers;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDirectories = 2000;
constexpr int kFilesPerDirectory = 97;  // plus one hidden file and one link: 99 entries + the directory itself

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

long peakKiB() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// The folder's directories: breadth first, at most four children each, so
// that 2,000 of them reach level 6.
void buildTree(const fs::path& folder) {
    std::deque<std::pair<fs::path, int>> open{{folder, 0}};
    std::vector<fs::path> dirs;
    int made = 0, deepest = 0;
    while (made < kDirectories) {
        auto [parent, level] = open.front();
        open.pop_front();
        for (int c = 0; c < 4 && made < kDirectories; ++c) {
            fs::path d = parent / ("dir" + std::to_string(c));
            fs::create_directory(d);
            dirs.push_back(d);
            open.emplace_back(d, level + 1);
            deepest = std::max(deepest, level + 1);
            ++made;
        }
    }
    for (const auto& d : dirs) {
        const int fd = ::open(d.c_str(), O_PATH | O_DIRECTORY);
        for (int i = 0; i < kFilesPerDirectory; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "file-%03d.txt", i);
            const int f = ::openat(fd, name, O_CREAT | O_WRONLY, 0644);
            if (i % 10 == 0) (void)!::write(f, "some bytes", 10);
            ::close(f);
        }
        ::close(::openat(fd, ".hidden", O_CREAT | O_WRONLY, 0644));
        (void)!::symlinkat("file-000.txt", fd, "link");
        ::close(fd);
    }
    std::printf("tree: %d directories to depth %d, %d entries in all (find counts them all; the scan leaves out "
                "hidden names and links)\n",
                kDirectories, deepest, kDirectories * (kFilesPerDirectory + 3));
}

bool dropCaches() {
    ::sync();
    FILE* f = std::fopen("/proc/sys/vm/drop_caches", "w");
    if (f == nullptr) return false;
    const bool ok = std::fputs("3\n", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

struct Timing {
    double wall = 0, cpu = 0;
};

// find as a child process, its output to /dev/null; CPU from its rusage.
Timing runFind(const fs::path& folder) {
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execlp("find", "find", folder.c_str(), "-printf", "%y %s %T@ %P\n", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    rusage u{};
    ::wait4(pid, &status, 0, &u);
    Timing t;
    t.wall = seconds(Clock::now() - start);
    t.cpu = u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
    return t;
}

searchListing scanOnce(const Root& home, Timing& t) {
    searchRequest request;
    request.Path = "folder";
    const Context ctx;
    const double cpu0 = cpuSeconds();
    const auto start = Clock::now();
    auto listing = scanSearchLimit(ctx, home, nullptr, 200000, nullptr, request);
    t.wall = seconds(Clock::now() - start);
    t.cpu = cpuSeconds() - cpu0;
    if (!listing) {
        std::fprintf(stderr, "scan failed: %s\n", listing.error().text().c_str());
        std::exit(1);
    }
    return std::move(*listing);
}

Timing median(std::vector<Timing> v) {
    std::sort(v.begin(), v.end(), [](const Timing& a, const Timing& b) { return a.wall < b.wall; });
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    fs::path base;
    bool removeAfter = false;
    const bool scanOnly = argc > 2 && std::string(argv[1]) == "--scan-only";
    if (scanOnly) {
        auto root = Root::open(argv[2]);
        if (!root) return 1;
        Timing t;
        const size_t n = scanOnce(*root, t).size();
        std::printf("scan-only: %zu entries in %.3f s\n", n, t.wall);
        return 0;
    }
    if (argc > 1) {
        base = argv[1];
        fs::create_directories(base);
    } else {
        char tmpl[] = "/tmp/fenn-search-bench-XXXXXX";
        base = ::mkdtemp(tmpl);
        removeAfter = true;
    }
    const fs::path folder = base / "folder";
    if (!fs::exists(folder)) {
        fs::create_directories(folder);
        buildTree(folder);
    }
    auto root = setUpDirectories(Config{"", "", "", base.string()});
    if (!root) {
        std::fprintf(stderr, "home: %s\n", root.error().text().c_str());
        return 1;
    }
    const long baseKiB = peakKiB();

    // Cold: both after dropping the page, dentry and inode caches.
    const bool cold = dropCaches();
    Timing scanCold, findCold;
    if (cold) {
        scanOnce(*root, scanCold);
        dropCaches();
        findCold = runFind(folder);
    }

    std::vector<Timing> scans, finds;
    searchListing listing;
    for (int i = 0; i < 5; ++i) {
        Timing t;
        listing = searchListing{};  // one listing at a time, as the peak below means it
        listing = scanOnce(*root, t);
        scans.push_back(t);
        finds.push_back(runFind(folder));
    }
    const Timing scan = median(scans), find = median(finds);

    searchScope scope;
    scope.request.ID = "aaaaaaaa-0000-4000-8000-000000000001";
    scope.request.RequestID = "bbbbbbbb-0000-4000-8000-000000000001";
    scope.request.Path = "folder";
    const size_t entries = listing.size();
    scope.current = std::make_shared<const searchListing>(std::move(listing));
    const double pcpu0 = cpuSeconds();
    const auto p0 = Clock::now();
    const Status published = publishSearch(*root, scope);
    const double publishWall = seconds(Clock::now() - p0), publishCpu = cpuSeconds() - pcpu0;
    if (!published) {
        std::fprintf(stderr, "publish failed: %s\n", published.error().text().c_str());
        return 1;
    }

    std::printf("listing: %zu entries\n", entries);
    if (cold) {
        std::printf("cold  scan %.3f s (cpu %.3f s)   find %.3f s (cpu %.3f s)   find/scan %.2f\n", scanCold.wall,
                    scanCold.cpu, findCold.wall, findCold.cpu, findCold.wall / scanCold.wall);
    } else {
        std::printf("cold  not measured: /proc/sys/vm/drop_caches is not writable here\n");
    }
    std::printf("warm  scan %.3f s (cpu %.3f s)   find %.3f s (cpu %.3f s)   find/scan %.2f   (medians of 5)\n",
                scan.wall, scan.cpu, find.wall, find.cpu, find.wall / scan.wall);
    std::printf("warm  scan %.0f entries/s, %.2f us per entry\n", entries / scan.wall, scan.wall / entries * 1e6);
    std::printf("publish  %zu pages in %.3f s (cpu %.3f s)\n", scope.pages.size(), publishWall, publishCpu);
    std::printf("memory  peak %.1f MB (%.1f MB before the first scan)\n", peakKiB() / 1024.0, baseKiB / 1024.0);

    if (removeAfter) fs::remove_all(base);
    return 0;
}
