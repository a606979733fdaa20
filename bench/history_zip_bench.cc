// Zipping a finished 100 MiB events log as the log's archive job does
// (ZipSingleFile), beside `zip -q` of the same file in the same run; the aim
// is at most 1.2 times zip's time. The log holds lines as the log writes
// them: time, level, source, meta, message and a data object, with file
// names that repeat as a folder's do. Reported: seconds of each and the
// ratio to zip.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "bench/bench_reference.h"
#include "sync/management/transfer_events_log.h"
#include "sync/util/zip/zip_archive.h"

namespace {

constexpr size_t kLogBytes = size_t{100} << 20;

std::string MakeLog(const bench::TempDir& dir) {
    return [&] {
        const std::string file = dir.Path() + "/events_log_job_1797760800.txt";
        std::ofstream out(file, std::ios::binary);
        size_t written = 0;
        for (uint64_t i = 0; written < kLogBytes; ++i) {
            BencodedDict data;
            data.SetText("path", "projects/report " + std::to_string(i % 977) + ".docx");
            data.SetInt64("size", static_cast<int64_t>(i * 7919 % 100000000));
            data.SetText("hash", std::to_string(i * 2654435761u));
            HistoryEvent event(33, 1797760800 + static_cast<int64_t>(i / 50), 5, 0,
                               "File downloaded", "Projects", data, "job=17");
            event.microseconds = static_cast<int32_t>(i % 1000) * 1000;
            const std::string line = TransferEventsLog::FormatLine(event);
            out << line;
            written += line.size();
        }
        return file;
    }();
}

void BM_ZipFinishedLog(benchmark::State& state) {
    bench::TempDir dir;
    const std::string log = MakeLog(dir);
    double ours = 0, zip = 0;
    for (auto _ : state) {
        const std::string archive = dir.Path() + "/ours.zip";
        unlink(archive.c_str());
        auto start = std::chrono::steady_clock::now();
        if (!ZipSingleFile(log, archive)) state.SkipWithError("the log was not zipped");
        ours += bench::SecondsSince(start);
        const std::string reference = dir.Path() + "/zip.zip";
        unlink(reference.c_str());
        start = std::chrono::steady_clock::now();
        bench::RunTool({"zip", "-q", "-j", reference, log});
        zip += bench::SecondsSince(start);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_s"] = ours / n;
    state.counters["zip_s"] = zip / n;
    state.counters["ratio_to_zip"] = ours / zip;
}

}  // namespace

BENCHMARK(BM_ZipFinishedLog)->Unit(benchmark::kMillisecond)->Iterations(3);
