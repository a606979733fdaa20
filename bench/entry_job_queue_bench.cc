// Entry jobs through a files controller's job queue: no-op jobs that are
// queued on the controller thread, set up there, performed on the core worker
// pool and completed back on the controller thread, then destroyed (which
// frees their path and asks for the next dispatch). What is timed is what a
// folder pays: making and queueing the jobs until the last one is destroyed.
//
//   distinct paths:   1,000,000 jobs on paths of their own ("d<n>/f<i>")
//   at once:          the distinct paths with jobs whose Setup answers
//                     COMPLETE: the queue's own bookkeeping, no pool
//   chains:           100,000 jobs on 100 paths, each job waiting for the
//                     one before it on its path (and, through the head of
//                     the queue, holding back the jobs behind it)
//
// Counters: jobs per second (items_per_second), the controller thread's CPU
// time per job (core_ns_per_job), and, for the distinct paths, the same no-op
// jobs through the worker pool alone, without the entry queue: all queued at
// once (bare_pool_jobs_per_s) and with as many in flight as the queue's
// running limit allows, each completion queueing the next
// (bare_window_jobs_per_s), the floor the queue stands on.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_reference.h"
#include "sync/fs/jobs/entry_job.h"
#include "sync/fs/jobs/entry_job_queue.h"
#include "tests/fs/jobs/entry_job_fixture.h"

namespace {

struct Finish {
    std::atomic<int64_t> left{0};
    std::promise<void> done;

    void One() {
        if (left.fetch_sub(1) == 1) done.set_value();
    }
};

class NoopJob : public BaseEntryJob {
public:
    NoopJob(const std::string& path, Finish& finish, int32_t phase)
        : BaseEntryJob(path, SyncFileEntryRef()), finish_(finish), phase_(phase) {}
    ~NoopJob() override { finish_.One(); }

    int32_t Setup(EntryJobController&) override { return phase_; }
    bool Perform(EntryJobController&) override { return true; }
    void Complete(EntryJobController&) override {}
    const std::string& GetName() const override {
        static const std::string name = "NoopJob";
        return name;
    }

private:
    Finish& finish_;
    int32_t phase_;
};

class BareJob : public Worker::Job {
public:
    explicit BareJob(Finish& finish, std::function<void()> completed = nullptr)
        : finish_(finish), completed_(std::move(completed)) {}
    ~BareJob() override { finish_.One(); }
    bool Run() override { return true; }
    void Complete() override {
        if (completed_) completed_();
    }

private:
    Finish& finish_;
    std::function<void()> completed_;
};

// The same no-op jobs straight on the worker pool, made and queued on the
// controller thread, either all at once or keeping `window` in flight as the
// entry queue's running limit does (each completion queues the next).
double RunBare(JobTestCore& core, int64_t jobs, int64_t window) {
    Finish finish;
    finish.left = jobs;
    int64_t queued = 0;
    std::function<void()> next = [&] {
        if (queued < jobs) {
            ++queued;
            core.Pool()->QueueJob(std::make_unique<BareJob>(finish, next));
        }
    };
    const auto start = std::chrono::steady_clock::now();
    core.Post([&] {
        for (int64_t i = 0; i < window && queued < jobs; ++i) next();
    });
    finish.done.get_future().wait();
    return bench::SecondsSince(start);
}

// The path of job i.
using PathOf = std::string (*)(int64_t);

std::string DistinctPath(int64_t i) {
    // Appended: gcc 12 misreads the prefix forms in optimised builds.
    std::string path("d");
    return path.append(std::to_string(i / 1000)).append("/f").append(std::to_string(i));
}

std::string ChainPath(int64_t i) {
    std::string path("c");
    return path.append(std::to_string(i % 100));
}

void RunThroughQueue(benchmark::State& state, int64_t jobs, PathOf path_of, bool with_bare,
                     int32_t phase = kJobPerform) {
    const int32_t pool_size = static_cast<int32_t>(state.range(0));
    JobTestCore core(0);
    double seconds = 0, core_seconds = 0, bare_seconds = 0, window_seconds = 0;
    for (auto _ : state) {
        auto controller = std::make_shared<FakeEntryJobController>(core);
        controller->monitor = nullptr;
        controller->disk_worker_pool_size.store(pool_size);
        Finish finish;
        finish.left = jobs;
        const auto core_before = core.GetThreadTime();
        const auto start = std::chrono::steady_clock::now();
        // The controller queues in batches, as a scan hands over what it found.
        constexpr int64_t kBatch = 1000;
        for (int64_t first = 0; first < jobs; first += kBatch) {
            core.Post([&controller, &finish, first, jobs, path_of, phase] {
                EntryJobQueue& queue = controller->GetJobQueue();
                for (int64_t i = first; i < first + kBatch && i < jobs; ++i) {
                    queue.QueueEntryJob(std::make_unique<NoopJob>(path_of(i), finish, phase));
                }
            });
        }
        finish.done.get_future().wait();
        controller.reset();
        const double iteration = bench::SecondsSince(start);
        seconds += iteration;
        core_seconds += std::chrono::duration<double>(core.GetThreadTime() - core_before).count();

        if (with_bare) {
            bare_seconds += RunBare(core, jobs, jobs);
            window_seconds += RunBare(core, jobs, EntryJobQueue::kJobsPerDiskWorker * pool_size);
        }
        state.SetIterationTime(iteration);
    }
    const double total = static_cast<double>(jobs) * static_cast<double>(state.iterations());
    state.counters["jobs_per_s"] = total / seconds;
    state.counters["core_ns_per_job"] = core_seconds * 1e9 / total;
    if (with_bare) {
        state.counters["bare_pool_jobs_per_s"] = total / bare_seconds;
        state.counters["bare_window_jobs_per_s"] = total / window_seconds;
    }
    state.SetItemsProcessed(static_cast<int64_t>(total));
}

void BM_EntryJobQueue_DistinctPaths(benchmark::State& state) {
    RunThroughQueue(state, 1000000, DistinctPath, true);
}

// The queue's own work: the jobs complete in Setup's round, no pool involved.
void BM_EntryJobQueue_DistinctPathsCompleteAtOnce(benchmark::State& state) {
    RunThroughQueue(state, 1000000, DistinctPath, false, kJobComplete);
}

void BM_EntryJobQueue_Chains(benchmark::State& state) {
    RunThroughQueue(state, 100000, ChainPath, false);
}

}  // namespace

// One timed run per repetition: a million jobs are long enough to time.
void Timed(benchmark::internal::Benchmark* b) {
    b->ArgName("disk_worker_pool_size")
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(3);
}

BENCHMARK(BM_EntryJobQueue_DistinctPaths)->Apply(Timed)->Arg(1)->Arg(4);
BENCHMARK(BM_EntryJobQueue_DistinctPathsCompleteAtOnce)->Apply(Timed)->Arg(1);
BENCHMARK(BM_EntryJobQueue_Chains)->Apply(Timed)->Arg(1);
