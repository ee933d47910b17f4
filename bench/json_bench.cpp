// Encoding and decoding the largest records the worker handles: a job of
// 10,000 items and a progress record whose item map has 200,000 entries.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "transfers/jobs.hpp"

namespace {

using namespace fenn::transfers;

// Equal numbers give equal ids and different ones differ in the first group, so records are
// repeatable between runs. uuid(100) is 00000064-0000-4000-8000-0000000002bc, as 700 is 2bc in
// hex. The 36 characters and the terminator fit in `buf`.
std::string uuid(int i) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", i, i * 7);
    return buf;
}

Job bigJob() {
    Job job;
    job.Version = 1;
    job.ID = uuid(1);
    job.DeviceID = uuid(2);
    job.PeerID = uuid(3);
    job.OtherDeviceID = uuid(4);
    job.Role = "source";
    job.Ticket = std::string(43, 'T');
    job.Key = std::string(43, 'K');
    for (int i = 0; i < 10000; ++i) {
        // Starting at 100 keeps item ids apart from the four ids set above.
        job.Items.push_back({uuid(100 + i), "Documents/projects/report-" + std::to_string(i) + ".pdf",
                             "Backup/projects/report-" + std::to_string(i) + ".pdf", "file", 1048576 + i,
                             1700000000 + i});
    }
    return job;
}

state bigState() {
    state s;
    s.Attempt = 3;
    for (int i = 0; i < 200000; ++i) {
        // Each key is new, so the map really reaches 200,000 entries; a repeated id would
        // overwrite one. The fill letter cycles from a to f: i = 7 gives 64 times b.
        s.Items[uuid(i)] = {"completed", std::string(64, 'a' + i % 6), ""};
    }
    return s;
}

// The job is built before the loop, so only encoding and freeing the text are timed.
void BM_EncodeJob10k(benchmark::State& st) {
    const Job job = bigJob();
    size_t bytes = 0;
    for (auto _ : st) {
        auto text = fenn::json::encode(job);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    // Every pass encodes the same job, so the last size stands for all of them.
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes));
}

void BM_DecodeJob10k(benchmark::State& st) {
    const std::string text = fenn::json::encode(bigJob());
    for (auto _ : st) {
        // A fresh job per pass keeps earlier items out of the decode; its construction and
        // destruction are timed too.
        Job job;
        if (!fenn::json::decode(text, job)) st.SkipWithError("decode failed");
        benchmark::DoNotOptimize(job);
    }
    // Throughput counts JSON text, as in the encoding run, so the two rates compare directly.
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}

void BM_EncodeMap200k(benchmark::State& st) {
    const state s = bigState();
    size_t bytes = 0;
    for (auto _ : st) {
        auto text = fenn::json::encode(s);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes));
}

void BM_DecodeMap200k(benchmark::State& st) {
    const std::string text = fenn::json::encode(bigState());
    for (auto _ : st) {
        // Tearing down the 200,000 decoded entries falls inside the timed loop.
        state s;
        if (!fenn::json::decode(text, s)) st.SkipWithError("decode failed");
        benchmark::DoNotOptimize(s);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}

// The unit changes only how times are printed.
BENCHMARK(BM_EncodeJob10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeJob10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeMap200k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeMap200k)->Unit(benchmark::kMillisecond);

}  // namespace
