// 1 GiB through a connection between two ends of one process: on each side a
// stack of a protocol layer, the message-thread half of a thread hop and its
// lower half over an in-process pipe. The writer and the reader run on
// threads of their own (the hop's upper threads); the hop's lower halves and
// the in-process pipes run on a core message thread. The writer fills each
// span from its source (the one copy a protocol pays to serialise), the
// reader takes the bytes and lets the span go.
//
// Every iteration builds both stacks, pairs them, moves the bytes, closes
// them and waits until the connection pool has stopped and deleted them; then
// it copies the same bytes with memcpy in the same write sizes into a ring as
// large as the most the stack holds, for the machine's own figure. The
// iteration's time is the stacks'; the counters give both rates and their
// ratio (pipe / memcpy).
//
//   16 KiB writes and 1 MiB writes
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "bench/bench_reference.h"
#include "sync/core/core_message_thread.h"
#include "sync/core/run_context.h"
#include "sync/net/connection_pool.h"
#include "sync/net/cross_thread_data_pipe.h"
#include "sync/net/in_proc_pipe.h"
#include "tests/net/pipe_test_support.h"

namespace {

constexpr uint64_t kTotal = uint64_t{1} << 30;

// Writes `total` bytes in spans of `chunk` as fast as the stack takes them.
class WriterTop : public DataPipe {
public:
    WriterTop(const std::vector<uint8_t>& source, uint64_t chunk)
        : source_(source), chunk_(chunk), allocator_("bench writer", 4 * chunk + (1 << 20)) {}
    ~WriterTop() override { pending_.Reset(); }

    void DataPipeOnState(DataPipe* source, State state, const DataPipeError& error) override {
        DataPipe::DataPipeOnState(source, state, error);
        if (state == OPEN) Pump();
    }
    void OnWritable() override { Pump(); }

private:
    void Pump() {
        while (written_ < kTotal && state() == OPEN) {
            if (pending_.empty()) {
                pending_ = ArenaSpan::Allocate(allocator_, chunk_);
                std::memcpy(pending_.data(), source_.data(), chunk_);
            }
            if (!lower()->Write(this, pending_)) return;  // OnWritable resumes
            written_ += chunk_;
        }
    }

    const std::vector<uint8_t>& source_;
    const uint64_t chunk_;
    Utp3::SpanAlloc allocator_;
    ArenaSpan pending_;
    uint64_t written_ = 0;
};

class ReaderTop : public DataPipe {
public:
    void DataPipeOnData(DataPipe* /*source*/, ArenaSpan span) override {
        checksum_ += span.data()[0];
        received_ += span.size();
        if (received_ == kTotal) done_.set_value();
    }
    std::future<void> Done() { return done_.get_future(); }
    uint64_t checksum() const { return checksum_; }

private:
    uint64_t received_ = 0;
    uint64_t checksum_ = 0;
    std::promise<void> done_;
};

// Runs the call on the queue's thread and waits for it.
void RunOn(pipetest::TaskQueue& thread, const std::function<void()>& call) {
    std::promise<void> done;
    thread.Post([&] {
        call();
        done.set_value();
    });
    done.get_future().wait();
}

double PipeSeconds(uint64_t chunk, const std::vector<uint8_t>& source) {
    const auto start = std::chrono::steady_clock::now();
    auto context = std::make_shared<RunContext>();
    ZuveZoruzedOruruv::Hooks hooks;
    hooks.clock = [] { return int64_t{1000}; };
    context->message_thread = std::make_shared<ZuveZoruzedOruruv>(std::move(hooks));
    context->connection_pool = std::make_shared<ConnectionPool>();
    ThreadHandle message_handle;
    context->message_thread->Start(&message_handle);
    pipetest::TaskQueue writer_thread;
    pipetest::TaskQueue reader_thread;
    writer_thread.StartThread();
    reader_thread.StartThread();

    const SockAddr address = SockAddr::FromIPv4(0x7F000001, 1);
    auto build = [&](DataPipe* top, pipetest::TaskQueue& thread) {
        auto* upper = new DataPipeMessageThread(thread.MakeConfig());
        auto* lower = new pipetest::MessageThreadLowerHalf(context->message_thread);
        std::promise<void> built;
        context->message_thread->Post([&] {
            lower->SetLower(new InProcPipe(context, address, false));
            upper->SetLower(lower);
            top->SetLower(upper);
            built.set_value();
        });
        built.get_future().wait();
        return context->connection_pool->MakeConnectionInt<DataPipe>(top);
    };
    auto* reader = new ReaderTop();
    std::future<void> received = reader->Done();
    std::shared_ptr<DataPipe> reading = build(reader, reader_thread);
    std::shared_ptr<DataPipe> writing = build(new WriterTop(source, chunk), writer_thread);
    received.wait();
    benchmark::DoNotOptimize(reader->checksum());

    auto close = [](std::shared_ptr<DataPipe>& connection, pipetest::TaskQueue& thread) {
        RunOn(thread, [&] {
            connection->SetState(connection.get(), DataPipe::CLOSED, DataPipeError());
            connection.reset();
        });
    };
    close(writing, writer_thread);
    close(reading, reader_thread);
    while (!context->connection_pool->CheckReleased()) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    context->connection_pool->StopCleanupThread();
    context->message_thread->Stop(&message_handle);
    writer_thread.JoinThread();
    reader_thread.JoinThread();
    return bench::SecondsSince(start);
}

double MemcpySeconds(uint64_t chunk, const std::vector<uint8_t>& source,
                     std::vector<uint8_t>& ring) {
    const auto start = std::chrono::steady_clock::now();
    uint64_t at = 0;
    for (uint64_t copied = 0; copied < kTotal; copied += chunk) {
        if (at + chunk > ring.size()) at = 0;
        std::memcpy(ring.data() + at, source.data(), chunk);
        at += chunk;
    }
    benchmark::DoNotOptimize(ring.data());
    benchmark::ClobberMemory();
    return bench::SecondsSince(start);
}

void BM_InProcPipeStack(benchmark::State& state) {
    const uint64_t chunk = static_cast<uint64_t>(state.range(0));
    std::vector<uint8_t> source(chunk);
    for (uint64_t i = 0; i < chunk; ++i) source[i] = static_cast<uint8_t>(i * 131 + 7);
    std::vector<uint8_t> ring(DataPipeFromDifferentThread::kMaxQueuedBytes, 1);
    double pipe_total = 0;
    double memcpy_total = 0;
    for (auto _ : state) {
        const double pipe = PipeSeconds(chunk, source);
        memcpy_total += MemcpySeconds(chunk, source, ring);
        pipe_total += pipe;
        state.SetIterationTime(pipe);
    }
    const double iterations = static_cast<double>(state.iterations());
    const double pipe_rate = kTotal * iterations / pipe_total / 1e9;
    const double memcpy_rate = kTotal * iterations / memcpy_total / 1e9;
    state.SetBytesProcessed(static_cast<int64_t>(kTotal) * state.iterations());
    state.counters["pipe_GBps"] = pipe_rate;
    state.counters["memcpy_GBps"] = memcpy_rate;
    state.counters["ratio"] = pipe_rate / memcpy_rate;
}

BENCHMARK(BM_InProcPipeStack)
    ->Arg(16 << 10)
    ->Arg(1 << 20)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
