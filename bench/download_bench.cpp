// One link download as the worker runs it (fetch while hashing, write to
// the partial file, flush, hash the file again from disk, publish by hard
// link, receipts), through the test download client: BENCH_HOST resolves
// to 127.0.0.1 and links without a port reach --port. Then, on its own,
// what the second hash costs: one sequential SHA-256 read of the finished
// file. Prints one line of figures for bench/download.sh.
//
//   download_bench --home DIR --host NAME --port PORT --path /FILE --dest REL
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/context.hpp"
#include "core/digest.hpp"
#include "transfers/download/client_testing.hpp"
#include "transfers/download/execution.hpp"
#include "transfers/download/guard.hpp"
#include "transfers/jobs.hpp"

namespace asio = boost::asio;
namespace tr = fenn::transfers;

namespace {

double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long peakKiB() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> args;
    for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
    for (const char* need : {"--home", "--host", "--port", "--path", "--dest"})
        if (!args.count(need)) {
            std::fprintf(stderr, "usage: download_bench --home DIR --host NAME --port PORT --path /FILE --dest REL\n");
            return 2;
        }
    uint16_t port = 0;
    const std::string& portText = args["--port"];
    std::from_chars(portText.data(), portText.data() + portText.size(), port);

    auto root = tr::Root::open(args["--home"]);
    if (!root) {
        std::fprintf(stderr, "download_bench: %s\n", root.error().text().c_str());
        return 1;
    }
    const std::string host = args["--host"];
    tr::testing::DownloadClientHooks hooks;
    hooks.resolver = [host](std::string name) -> asio::awaitable<fenn::Result<std::vector<std::string>>> {
        if (name == host) co_return std::vector<std::string>{"127.0.0.1"};
        co_return fenn::fail(fenn::Error("no such host: " + name));
    };
    hooks.admit = [](std::string_view address) { return address == "127.0.0.1"; };
    hooks.dialPort = port;
    auto client = tr::testing::downloadClientForTests(std::move(hooks));

    tr::DownloadJob job;
    job.Version = 1;
    job.ID = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";
    job.DeviceID = "11111111-2222-4333-8444-555555555555";
    job.PeerID = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
    job.URL = "https://" + host + args["--path"];
    job.Destination = args["--dest"];

    // As in the program: the worker's coroutines on two threads.
    asio::io_context io{2};
    const double cpu0 = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    auto done = asio::co_spawn(io, tr::runDownload(fenn::Context(), *root, *client, job), asio::use_future);
    std::thread second([&io] { io.run(); });
    io.run();
    second.join();
    const fenn::Status ran = done.get();
    const double seconds = since(start);
    const double cpu = cpuSeconds() - cpu0;
    const long peak = peakKiB();
    tr::Receipt receipt;
    if (!ran || !tr::readJSON(*root, tr::workerFile(job.ID, tr::downloadFile(".receipt.json")), 65536, receipt) ||
        receipt.Status != tr::receipt::completed) {
        std::fprintf(stderr, "download_bench: the download did not complete: %s %s\n",
                     ran ? "" : ran.error().text().c_str(), receipt.Error.c_str());
        return 1;
    }

    // The second hash alone: the finished file read once through SHA-256,
    // in the pieces the worker reads it in.
    const std::string published = args["--home"] + "/" + job.Destination;
    const int fd = ::open(published.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    std::vector<char> piece(1 << 20);
    fenn::Sha256 sha;
    const double hashCpu0 = cpuSeconds();
    const auto hashStart = std::chrono::steady_clock::now();
    for (;;) {
        const ssize_t n = ::read(fd, piece.data(), piece.size());
        if (n <= 0) break;
        sha.update(std::string_view(piece.data(), static_cast<size_t>(n)));
    }
    const std::string digest = sha.hex();
    const double hashSeconds = since(hashStart);
    const double hashCpu = cpuSeconds() - hashCpu0;
    ::close(fd);

    std::printf("bytes=%lld seconds=%.3f cpu=%.3f peak_kib=%ld rehash_seconds=%.3f rehash_cpu=%.3f sha256=%s\n",
                static_cast<long long>(receipt.TotalBytes), seconds, cpu, peak, hashSeconds, hashCpu,
                digest.c_str());
    return 0;
}
