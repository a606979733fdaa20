// The pipe layer that encrypts a connection. It sits above the transport
// layers of a stack and owns one EncryptHandler; all cryptographic work runs
// on a worker of the run context's pool, and the results are handed to the
// neighbouring layers only on the completion queue the thread configuration
// names (the core message thread's).
//
// - Every job of one pipe runs on one worker, picked at random once, so a
//   connection's traffic is handled in order while connections spread over
//   the workers.
// - At most one EncryptionJob of a pipe is queued or running; it handles up
//   to 10 MiB per direction, and the next one is queued at once while input
//   remains.
// - State changes travel through the same worker queue, so the layer above
//   hears of a failure or close only after every byte decrypted before it.
//
// An accepted connection gets a pipe without a handler; the first bytes from
// the peer choose it (CreateIncomingEncryptHandler).
//
// Threads: Write, DataPipeOnData, SetState, DataPipeOnState, ConnectionIdle
// and the completions run on the stack's upper thread; the handler runs only
// on the pipe's worker, one job at a time. StopStackWorkers' steps run on the
// connection pool's cleanup thread and only queue work and wait. The queues
// have one producing and one consuming thread each.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "sync/core/work/worker_pool.h"
#include "sync/net/arena_pipe_buffer.h"
#include "sync/net/data_pipe.h"
#include "sync/net/encrypt_handler.h"
#include "sync/util/arena/arena_span.h"
#include "sync/util/byte_vector.h"

struct RunContext;
class EncryptionJob;

class EncryptHandlerPipe : public DataPipe {
public:
    // The most one job takes from one direction's input.
    static constexpr uint64_t kJobByteLimit = 0xA00000;
    // Span queues start small and grow while spans wait: most connections
    // only prove a tunnel or carry a few messages.
    static constexpr size_t kQueueInitialSpans = 16;
    static constexpr size_t kQueueMaxSpans = 5120;
    // With bounded writes: plaintext waiting to be encrypted beyond which
    // Write takes no more.
    static constexpr uint64_t kBoundedWriteBytes = 4 << 20;

    // `handler` null: an accepted connection, chosen from the first bytes.
    EncryptHandlerPipe(std::shared_ptr<RunContext> context, std::unique_ptr<EncryptHandler> handler,
                       std::shared_ptr<DataPipeThreadConfig> config);
    ~EncryptHandlerPipe() override;

    void StopStackWorkers(CleanupList& cleanups, Stack& stack) override;
    void SetState(DataPipe* caller, State state, const DataPipeError& error) override;
    void DataPipeOnData(DataPipe* source, ArenaSpan span) override;
    void DataPipeOnState(DataPipe* source, State state, const DataPipeError& error) override;
    void ConnectionIdle() override;
    bool Write(DataPipe* source, ArenaSpan& span) override;
    // The layer below takes data again: what it refused goes down through
    // the job order. Passing through, the layer above hears it at once.
    void OnWritable() override;
    // kPipeOptBoundedWrites: Write refuses while kBoundedWriteBytes of
    // plaintext wait or the layer below refuses, and the layer above hears
    // OnWritable once both have eased; passed on down. Lifted
    // (kBoundedWritesLifted), what the layer below refused goes down again.
    void SetOpt(int32_t option, int64_t value) override;

    // An accepted connection's handshake must be done within `seconds` of
    // the connection's opening, or the connection fails with SE_NET_TIMEOUT.
    // `slot` is let go once the handshake is over (done, failed, or the pipe
    // gone): its giver counts by it the connections still in their
    // handshake. Called before the pipe is linked into a stack.
    void SetHandshakeDeadline(uint32_t seconds, std::shared_ptr<void> slot);
    // Starts the deadline on the upper thread whether or not anything ever
    // reaches the pipe there: a stack already OPEN when the pipe was linked
    // over it says nothing more, and a peer that then sends nothing would
    // otherwise hold its connection and its place for good. Called once,
    // by the thread that linked the pipe, right after.
    void StartHandshakeDeadline();
    void OnTimeout() override;

    // Encryption off for the rest of the connection.
    void SetPassThrough() { pass_through_ = true; }
    bool IsPassThrough() const { return pass_through_; }
    // Null until an accepted connection has chosen its handler.
    EncryptHandler* handler() const { return handler_.get(); }
    int32_t worker_index() const { return worker_index_; }
    // Jobs of this pipe queued or running.
    bool HasPendingJobs() const { return !jobs_.IsIdle(); }

private:
    friend class EncryptionJob;

    // One direction: input spans, and the handler's output as it is made
    // (worker) and as it waits for the completion (output queue).
    struct Side {
        Side();
        CircularBuffer input;
        CircularBuffer output;
        ArenaPipeBuffer storage;
    };

    void AddEncryptJob();
    // Queues a job that runs `work` (may be empty) on the pipe's worker and
    // `completion` on the completion queue; false when no pool takes it.
    bool QueuePlainJob(std::function<void()> work, std::function<void()> completion);
    bool TryTakeJobSlot();
    bool HasWork() const;
    void OnJobComplete(EncryptionJob& job);
    // Empties the four span queues; the refused span is not theirs.
    void ClearQueues();
    void ReportSlowPaths();
    // On the upper thread: the deadline starts with the first event there,
    // or with the job StartHandshakeDeadline queues.
    void ArmHandshakeDeadline();
    void EndHandshakeWait();
    int32_t CompletionQueue() const;

    std::shared_ptr<RunContext> context_;
    PendingJobCounter jobs_;
    std::unique_ptr<EncryptHandler> handler_;
    int32_t decided_ = 0;
    // Copies of the bytes received before an accepted connection chose its
    // handler; the spans themselves wait in the read input queue.
    ByteVector first_bytes_;
    std::atomic<int32_t> job_idle_{1};
    // Encrypted bytes the layer below refused, written first by the next
    // job's completion. Only the completion thread touches it (completions
    // run one at a time), and the stop's cleanup once no completion can run;
    // never a worker. And whether the layer below said it takes data again
    // since.
    ArenaSpan refused_;
    std::atomic<bool> below_writable_{false};
    bool handshake_done_ = false;
    std::atomic<bool> stopping_{false};
    bool pass_through_ = false;
    // A close or failure was asked for from above (upper thread).
    bool closing_ = false;
    int32_t worker_index_ = 0;
    Side write_;
    Side read_;
    // Bounded writes (upper thread): whether on, and whether a write was
    // refused since the layer above was last told OnWritable. The plaintext
    // bytes queued are counted by Write and the worker that takes them.
    bool bounded_ = false;
    bool writer_refused_ = false;
    std::atomic<uint64_t> write_queued_{0};
    int64_t last_report_ns_ = 0;
    uint32_t handshake_seconds_ = 0;
    bool deadline_armed_ = false;
    bool handshake_over_ = false;
    std::shared_ptr<void> handshake_slot_;
};

// One round of encryption work for a pipe, and the sink of its handler.
class EncryptionJob : public Worker::Job, public EncryptHandlerReturnPipe {
public:
    explicit EncryptionJob(EncryptHandlerPipe* pipe);

    bool Run() override;
    void Complete() override;
    int32_t GetWorkerIndex() const override { return worker_index_; }

    void WriteEncrypted(const uint8_t* data, size_t length) override;
    void WriteDecrypted(const uint8_t* data, size_t length) override;
    void RaiseError() override;
    uint8_t* ReserveEncrypted(size_t length) override;
    void CommitEncrypted(size_t length) override;
    uint8_t* ReserveDecrypted(size_t length) override;
    void CommitDecrypted(size_t length) override;

    const DataPipeError& error() const { return error_; }
    bool handshake_result() const { return handshake_result_; }
    bool handshake_over() const { return handshake_over_; }

private:
    EncryptHandlerPipe* pipe_;
    int32_t worker_index_;
    bool handshake_pending_;
    bool handshake_result_ = false;
    bool handshake_over_ = false;
    DataPipeError error_;
};

// A state change or housekeeping step in the pipe's job order.
class EncryptionPlainJob : public Worker::Job {
public:
    EncryptionPlainJob(int32_t worker_index, std::function<void()> work,
                       std::function<void()> completion)
        : worker_index_(worker_index), work_(std::move(work)), completion_(std::move(completion)) {}

    bool Run() override {
        if (work_) work_();
        return true;
    }
    void Complete() override {
        if (completion_) completion_();
    }
    int32_t GetWorkerIndex() const override { return worker_index_; }

private:
    int32_t worker_index_;
    std::function<void()> work_;
    std::function<void()> completion_;
};
