// The durable steps a copy of small files takes per file, done alone by a
// plain loop on the same file system: the floor under the copy job's rate
// once the network, TLS and the workers' own work are taken away.
//
// For every file, a destination thread records three steps of its
// progress record (each a whole-file write: temporary file, write, fsync,
// rename, directory fsync), writes the file under a part name and flushes
// it, reads it back through SHA-256, links it under its final name and
// flushes the directory, removes the part name, and writes a receipt; a
// source thread reads the file through SHA-256 and records it (one record
// write and one receipt). Jobs run side by side, each with its own pair of
// threads, as the worker runs them.
//
//   durable_steps DIR FILES JOBS_AT_ONCE FILES_PER_JOB FILE_BYTES RECORD_BYTES_PER_FILE
//
// Prints one line: files per second, seconds, CPU seconds, fsyncs per file,
// and the bytes the process wrote to storage per file beyond the files.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<long> fsyncs{0};

void die(const std::string& what) {
    std::perror(what.c_str());
    std::exit(1);
}

void syncFd(int fd) {
    if (::fsync(fd) != 0) die("fsync");
    ++fsyncs;
}

void syncDirectory(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) die("open " + dir);
    syncFd(fd);
    ::close(fd);
}

void writeAll(int fd, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n < 0) die("write");
        at += static_cast<size_t>(n);
    }
}

// A whole-file write as the worker makes it.
void writeWhole(const std::string& dir, const std::string& name, const std::string& bytes) {
    static std::atomic<long> stamp{0};
    const std::string tmp = dir + "/" + name + "." + std::to_string(++stamp) + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) die("create " + tmp);
    writeAll(fd, bytes);
    syncFd(fd);
    ::close(fd);
    if (::rename(tmp.c_str(), (dir + "/" + name).c_str()) != 0) die("rename");
    syncDirectory(dir);
}

std::string sha256Of(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) die("open " + path);
    struct stat st {};
    ::fstat(fd, &st);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) die("read");
        if (n == 0) break;
        EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n));
    }
    unsigned char md[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    ::fstat(fd, &st);
    ::close(fd);
    return std::string(reinterpret_cast<char*>(md), len);
}

long ioBytes(const char* field) {
    std::ifstream in("/proc/self/io");
    std::string key;
    long value = 0;
    while (in >> key >> value)
        if (key == field) return value;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: durable_steps DIR FILES JOBS_AT_ONCE FILES_PER_JOB FILE_BYTES RECORD_BYTES_PER_FILE\n");
        return 2;
    }
    const std::string dir = argv[1];
    const long files = std::atol(argv[2]), atOnce = std::atol(argv[3]), perJob = std::atol(argv[4]);
    const long fileBytes = std::atol(argv[5]), recordPerFile = std::atol(argv[6]);
    if (files < 1 || atOnce < 1 || perJob < 1 || fileBytes < 0 || recordPerFile < 1) {
        std::fprintf(stderr, "durable_steps: every count must be positive\n");
        return 2;
    }
    const long jobs = (files + perJob - 1) / perJob;
    // The source files, made before the clock starts.
    const std::string content(static_cast<size_t>(fileBytes), 'x');
    for (long j = 0; j < jobs; ++j) {
        for (const char* side : {"src", "dst", "src-records", "dst-records"})
            ::mkdir((dir + "/" + side + std::to_string(j)).c_str(), 0700);
        for (long i = 0; i < perJob && j * perJob + i < files; ++i) {
            const int fd = ::open((dir + "/src" + std::to_string(j) + "/f" + std::to_string(i)).c_str(),
                                  O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0) die("create source");
            writeAll(fd, content);
            ::close(fd);
        }
    }
    ::sync();

    const long written0 = ioBytes("write_bytes:") - ioBytes("cancelled_write_bytes:");
    const std::string receipt(300, 'r');
    // One side of one job: its files in order, each with its steps.
    auto side = [&](bool destination, long job) {
        const std::string records = dir + (destination ? "/dst-records" : "/src-records") + std::to_string(job);
        const std::string src = dir + "/src" + std::to_string(job), dst = dir + "/dst" + std::to_string(job);
        const long count = std::min(perJob, files - job * perJob);
        for (long i = 0; i < count; ++i) {
            // The record grows by one file's entry per file.
            const std::string record(static_cast<size_t>((i + 1) * recordPerFile), 's');
            const std::string name = "f" + std::to_string(i);
            if (!destination) {
                (void)sha256Of(src + "/" + name);
                writeWhole(records, "job.state.json", record);
                writeWhole(records, "job.receipt.json", receipt);
                continue;
            }
            writeWhole(records, "job.state.json", record);
            const std::string part = dst + "/." + name + ".part";
            const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            if (fd < 0) die("create part");
            writeAll(fd, content);
            syncFd(fd);
            ::close(fd);
            (void)sha256Of(part);
            writeWhole(records, "job.state.json", record);
            if (::link(part.c_str(), (dst + "/" + name).c_str()) != 0) die("link");
            syncDirectory(dst);
            ::unlink(part.c_str());
            writeWhole(records, "job.state.json", record);
            writeWhole(records, "job.receipt.json", receipt);
        }
    };
    rusage r0{};
    ::getrusage(RUSAGE_SELF, &r0);
    const auto t0 = std::chrono::steady_clock::now();
    // `atOnce` pairs of threads, a source and a destination, take the jobs
    // in order.
    std::atomic<long> nextJob[2] = {0, 0};
    std::vector<std::thread> threads;
    for (long t = 0; t < 2 * atOnce; ++t) {
        const bool destination = t % 2 == 1;
        threads.emplace_back([&, destination] {
            for (long job; (job = nextJob[destination].fetch_add(1)) < jobs;) side(destination, job);
        });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rusage r1{};
    ::getrusage(RUSAGE_SELF, &r1);
    auto cpu = [](const rusage& r) {
        return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    const long written = ioBytes("write_bytes:") - ioBytes("cancelled_write_bytes:") - written0;
    std::printf("%.0f %.2f %.2f %.1f %.0f\n", files / seconds, seconds, cpu(r1) - cpu(r0),
                static_cast<double>(fsyncs) / files, static_cast<double>(written) / files - static_cast<double>(fileBytes));
    return 0;
}
