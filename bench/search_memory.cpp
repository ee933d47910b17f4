// Memory and writes of the search service under a phone that asks for a
// full listing again and again. A real worker (transfers::Run) serves one
// search; a small loopback HTTP server in this process plays the
// connection service's peer list; this program plays the phone, writing a
// request with a new request ID and no cursor every few seconds.
//
//   search_memory_bench [--tree long|ordinary] [--files N] [--seconds S] [--ask-every S] [--dir DIR]
//
//   long      200,000 entries, paths of 4,086 bytes (15 levels of 250-byte
//             names, 50 directories of 3,998 files with 240-byte names;
//             --files N puts N files in each of the 50 instead)
//   ordinary  200,000 entries, paths of about 25 bytes (2,000 directories
//             of 99 files)
//
// The tree is built once under DIR/folder (default: a fresh directory under
// /tmp, removed after) and kept when DIR is given, so that runs compare on
// the same tree. Prints the process's peak resident memory (VmHWM) and what
// it wrote while the service ran (/proc/self/io wchar: bytes handed to
// write(); write_bytes: bytes sent to the storage device), with the feeds
// answered and the page files on disk at the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/clock.hpp"
#include "transfers/search/publish.hpp"
#include "transfers/worker.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace fenn;
using namespace fenn::transfers;
using namespace std::chrono_literals;

namespace {

// These values have to agree across the run: the device ID goes into both the worker's
// configuration and the requests, the peer ID into both the served list and the requests, and the
// search ID names the request and feed files.
constexpr const char* kDevice = "11111111-1111-4111-8111-111111111111";
constexpr const char* kToken = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
constexpr const char* kPeer = "22222222-2222-4222-8222-222222222222";
constexpr const char* kSearch = "33333333-3333-4333-8333-333333333333";

// Takes a directory descriptor because a full path can pass Linux's 4,096-byte limit: under the
// default base, the folder's 37 bytes, a slash and 4,086 more make 4,124. An existing file is left
// as it is.
void touch(int dir, const std::string& name) {
    const int f = ::openat(dir, name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (f >= 0) ::close(f);
}

// With 3,998 files this makes 50 x (1 + 3,998) + 15 = 199,965 entries. The path below the folder
// is 15 x 250 + 14 bytes for the levels, 81 for the subdirectory with its slash and 241 for the
// file with its slash, 4,086 in all.
void buildLong(const fs::path& folder, int files) {
    fs::path at = folder;
    for (int level = 0; level < 15; ++level) {
        std::string name(250, static_cast<char>('a' + level));
        at /= name;
    }
    fs::create_directories(at);
    for (int d = 0; d < 50; ++d) {
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "sub%03d", d);
        const fs::path sub = at / (std::string(prefix) + std::string(74, 's'));
        fs::create_directory(sub);
        // An O_PATH descriptor cannot read the directory, but it is enough as the starting point
        // for openat.
        const int fd = ::open(sub.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        for (int i = 0; i < files; ++i) {
            char head[16];
            std::snprintf(head, sizeof head, "f%05d", i);
            touch(fd, std::string(head) + std::string(234, 'x'));
        }
        ::close(fd);
    }
}

// Each directory counts as an entry beside its files: 2,000 x (1 + 99) = 200,000.
void buildOrdinary(const fs::path& folder) {
    for (int d = 0; d < 2000; ++d) {
        const fs::path sub = folder / ("dir" + std::to_string(d));
        fs::create_directories(sub);
        const int fd = ::open(sub.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        for (int i = 0; i < 99; ++i) touch(fd, "file-" + std::to_string(i) + ".txt");
        ::close(fd);
    }
}

// The key must include its colon, since the number is parsed from right after it. Returns -1 when
// no line starts with the key.
long statusKiB(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    }
    return -1;
}

struct Io {
    long long wchar = 0, writeBytes = 0;
};
// Reads the file as pairs of a name and a number. The counters are cumulative and cover the whole
// process, peer server included, so callers subtract an earlier reading; an unreadable file leaves
// both at zero.
Io io() {
    std::ifstream in("/proc/self/io");
    std::string key;
    long long value = 0;
    Io out;
    while (in >> key >> value) {
        if (key == "wchar:") out.wchar = value;
        if (key == "write_bytes:") out.writeBytes = value;
    }
    return out;
}

// The connection service's peer list, on loopback: one answer per
// connection, then close.
class PeerServer {
public:
    // Binds to port 0 and asks the kernel which port it chose. The socket is already listening
    // before the thread starts, so a client may connect as soon as the constructor returns.
    PeerServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            std::perror("peer server");
            std::exit(1);
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The flag is set before shutdown wakes the blocked accept4, so the loop sees it and ends. The
    // descriptor is closed only after the join, when the thread can no longer use it.
    ~PeerServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }

private:
    // Handles one connection at a time and gives the same answer whatever was asked. Reading stops
    // at the blank line after the headers, at 64 KiB or when the client stops sending; a failed
    // accept leads back to the check of stop_.
    void serve() {
        const std::string body = std::string("{\"peers\":[{\"id\":\"") + kPeer + "\"}]}";
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        while (!stop_) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string got;
            char buf[4096];
            while (got.find("\r\n\r\n") == std::string::npos && got.size() < 65536) {
                const ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                got.append(buf, static_cast<size_t>(n));
            }
            (void)!::write(c, answer.data(), answer.size());
            ::close(c);
        }
    }
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Pads the number to twelve digits, so 7 ends in 000000000007. The 36 characters and the
// terminator fit the buffer.
std::string requestID(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "eeeeeeee-0000-4000-8000-%012d", n);
    return buf;
}

// A file that cannot be opened gives an empty string, which checkFeed takes as no feed yet.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
    std::string tree = "long";
    double seconds = 150, askEvery = 5;
    int files = 3998;
    fs::path base;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        if (k == "--tree") tree = argv[i + 1];
        else if (k == "--files") files = std::atoi(argv[i + 1]);
        else if (k == "--seconds") seconds = std::atof(argv[i + 1]);
        else if (k == "--ask-every") askEvery = std::atof(argv[i + 1]);
        else if (k == "--dir") base = argv[i + 1];
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (tree != "long" && tree != "ordinary") {
        std::fprintf(stderr, "--tree long|ordinary\n");
        return 2;
    }
    // Decided before base is filled in, since afterwards a directory given by the user and a fresh
    // one look the same.
    const bool removeAfter = base.empty();
    if (removeAfter) {
        char tmpl[] = "/tmp/fenn-search-memory-XXXXXX";
        base = ::mkdtemp(tmpl);
    }
    const fs::path folder = base / "folder";
    // An existing folder is used as it stands, so --tree and --files shape the tree only on the
    // run that builds it.
    if (!fs::exists(folder)) {
        fs::create_directories(folder);
        const auto t0 = std::chrono::steady_clock::now();
        tree == "long" ? buildLong(folder, files) : buildOrdinary(folder);
        std::printf("built the %s tree in %.1f s\n", tree.c_str(),
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    const fs::path worker = base / ".fenn-transfers" / "v1";
    std::error_code ec;
    // Removes the worker's state from an earlier run. The request IDs repeat from run to run, so
    // an old feed would be counted as an answer to a new ask.
    fs::remove_all(base / ".fenn-transfers", ec);

    PeerServer peers;
    asio::io_context ioc;
    auto guard = asio::make_work_guard(ioc);
    std::thread runner([&] { ioc.run(); });
    std::thread runner2([&] { ioc.run(); });

    // VmHWM is a peak that does not fall by itself, so it already includes building the tree. The
    // earlier reading shows how much of the final peak was there before the worker started.
    const long hwmBefore = statusKiB("VmHWM:");
    const long rssBefore = statusKiB("VmRSS:");
    const Io ioBefore = io();

    Context ctx;
    WorkerOptions options;  // the product's clock: 1 s ticks, rescans every minute
    const Config config{"http://127.0.0.1:" + std::to_string(peers.port()), kDevice, kToken, base.string()};
    auto done = asio::co_spawn(ioc, transfers::Run(ctx, config, options), asio::use_future);

    // Waits up to 200 x 50 ms = 10 s for the worker to write this file, since the requests go into
    // the same directory.
    for (int i = 0; i < 200 && !fs::exists(worker / "capabilities.json"); ++i) std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    int asks = 0, answered = 0, inTime = 0;  // answered at all, and before the next ask
    std::set<std::string> answeredIDs;
    std::string lastStatus;
    size_t lastPages = 0;
    std::string lastRequest;
    // Counts each request ID once, when its feed is first seen. A feed for ask 3 first seen after
    // ask 4 was written raises answered but not inTime. A missing or undecodable feed is left for
    // the next poll.
    auto checkFeed = [&] {
        searchFeed f;
        const std::string text = readFile(worker / (std::string(kSearch) + ".search-feed.json"));
        if (text.empty() || !json::decode(text, f)) return;
        if (answeredIDs.insert(f.RequestID).second) {
            ++answered;
            if (f.RequestID == lastRequest) ++inTime;
        }
        if (f.RequestID == lastRequest) {
            lastStatus = f.Status;
            lastPages = f.Pages.size();
        }
    };
    while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
        // Due times are counted from the start, not from the previous ask, so delays do not add
        // up: with the defaults they are 0, 5, 10 s and so on, 30 asks in 150 s.
        const auto askAt = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(askEvery * asks));
        while (std::chrono::steady_clock::now() < askAt) {
            checkFeed();
            std::this_thread::sleep_for(50ms);
        }
        // The wait for the next due time can itself run past the end; the ask due at 150 s is
        // dropped here.
        if (std::chrono::steady_clock::now() - start >= std::chrono::duration<double>(seconds)) break;
        searchRequest r;
        r.Version = 1;
        r.ID = kSearch;
        r.DeviceID = kDevice;
        r.PeerID = kPeer;
        r.Path = "folder";
        r.Enabled = true;
        r.ExpiresAt = nowMillis() + 3600000;
        r.RequestID = requestID(++asks);
        lastRequest = r.RequestID;
        // Cleared so that the status printed at the end can only belong to the last ask.
        lastStatus.clear();
        const fs::path tmp = worker / (std::string(kSearch) + ".phone-tmp");
        // The stream is a temporary, so it is flushed and closed at the end of this statement. The
        // rename then replaces the request in one step, and the worker sees either the old request
        // or the whole new one.
        std::ofstream(tmp, std::ios::binary) << json::encode(r);
        std::error_code ec;
        fs::rename(tmp, worker / (std::string(kSearch) + ".search.json"), ec);
        if (ec) std::fprintf(stderr, "ask %d: %s\n", asks, ec.message().c_str());
    }
    // Gives the last ask one more second, 20 x 50 ms, to be answered.
    for (int i = 0; i < 20; ++i) {
        checkFeed();
        std::this_thread::sleep_for(50ms);
    }
    // Read before the page files are listed and the worker is cancelled, so neither step affects
    // the figures.
    const Io ioAfter = io();
    const long hwm = statusKiB("VmHWM:");

    size_t pageFiles = 0;
    uintmax_t pageBytes = 0;
    for (const auto& e : fs::directory_iterator(worker, ec)) {
        if (e.path().filename().string().ends_with(".search-page.json")) {
            ++pageFiles;
            pageBytes += e.file_size(ec);
        }
    }
    ctx.cancel();
    // Waits for the worker to return, which needs the two io threads still running; only then is
    // the guard released so that they can finish and be joined.
    auto st = done.get();
    guard.reset();
    runner.join();
    runner2.join();

    std::printf("tree %s, %.0f s, a full ask every %.1f s: %d asks, %d answered (%d before the next ask), last feed "
                "\"%s\" with %zu pages\n",
                tree.c_str(), seconds, askEvery, asks, answered, inTime, lastStatus.c_str(), lastPages);
    std::printf("resident  peak %.1f MB (%.1f MB resident before the worker started, peak then %.1f MB)\n",
                hwm / 1024.0, rssBefore / 1024.0, hwmBefore / 1024.0);
    std::printf("written   %.3f MB handed to write(), %.3f MB to the device\n",
                (ioAfter.wchar - ioBefore.wchar) / 1e6, (ioAfter.writeBytes - ioBefore.writeBytes) / 1e6);
    std::printf("on disk   %zu page files, %.1f MB\n", pageFiles, pageBytes / 1e6);
    if (!st) std::printf("worker: %s\n", st.error().text().c_str());
    if (removeAfter) fs::remove_all(base);
    return 0;
}
