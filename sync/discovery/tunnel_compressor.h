// The optional compression layer of a tunnel, between the TunnelConnection
// and the encrypted stack below it (both sides must use it: the tunnel
// packets that cross it are V2). Outgoing, it collects what the tunnel
// writes for a short while and sends it as one COMPRESSED packet holding a
// zlib stream; incoming, it unpacks COMPRESSED packets and passes every
// other packet on unchanged.
//
// Compression and decompression run as jobs on the run context's worker
// pool. Two ordered job sequences (outgoing and incoming) make every result
// leave the layer in the order its input came, and state changes travel
// through the same sequences, so a close never overtakes data before it.
//
// Threads: the layer's fields are touched on the core message thread only
// (data, state, its timer and the jobs' completions arrive there); workers
// touch only the data a job holds. The connection pool's stop steps wait
// for the layer's jobs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "sync/core/work/worker.h"
#include "sync/core/work/worker_pool.h"
#include "sync/discovery/buffer_queue.h"
#include "sync/discovery/down_queue.h"
#include "sync/discovery/tunnel_packet.h"
#include "sync/net/data_pipe.h"

struct DataPipeThreadConfig;
struct RunContext;

class TunnelCompressor : public DataPipe {
public:
    using ArenaSpanList = std::vector<ArenaSpan>;
    // Microseconds of a monotonic clock; tests drive their own.
    using Clock = std::function<uint64_t()>;

    // Decompressed chunks are this large, or as large as the compressed
    // payload when that is larger.
    static constexpr uint64_t kInflateChunk = 16384;

    TunnelCompressor(std::shared_ptr<DataPipeThreadConfig> config,
                     std::shared_ptr<RunContext> context, Clock clock = nullptr);
    ~TunnelCompressor() override;

    // The tunnel's packets: kept until the batch is due (Flush).
    bool Write(DataPipe* source, ArenaSpan& span) override;
    // The batch timer.
    void OnTimeout() override;
    void DataPipeOnData(DataPipe* source, ArenaSpan span) override;
    // Goes down after every compression queued before it; the batch still
    // waiting is compressed first.
    void SetState(DataPipe* caller, State state, const DataPipeError& error) override;
    // Goes up after every packet received before it.
    void DataPipeOnState(DataPipe* source, State state, const DataPipeError& error) override;
    void StopStackWorkers(CleanupList& cleanups, Stack& stack) override;
    void OnWritable() override;

    // A compression's result, in order: the COMPRESSED packet goes down.
    void OnCompressed(int code, ArenaSpan output);

    bool HasPendingJobs() const { return !jobs_.IsIdle(); }
    uint64_t pending_bytes() const { return pending_total_; }
    // What waits here for the layer below: the batch not yet compressed and
    // the packets the layer below has not taken.
    uint64_t queued_bytes() const { return pending_total_ + down_.bytes(); }

private:
    // Compresses the pending batch when it is due (or `force`), else arms
    // the batch timer.
    void Flush(bool force);
    // Queues a job on a sequence; false when no pool takes it, and the
    // layer has closed then.
    bool Queue(std::unique_ptr<Worker::Job> job, const std::shared_ptr<Worker::JobSequence>& seq);
    bool QueuePlain(const std::shared_ptr<Worker::JobSequence>& seq, ArenaSpan span,
                    std::function<void(ArenaSpan)> completion);
    // Takes the packets whose payload is complete.
    void ParsePackets();
    void OnUncompressed(int code, ArenaSpanList chunks);
    void DeliverUp(ArenaSpan span);
    // A job was lost to a stopping pool: the stream would have a hole, so
    // the layer closes instead of delivering anything after it.
    bool CheckDropped();
    void CloseForShutdown();
    uint64_t Now() const;

    std::shared_ptr<RunContext> context_;
    Clock clock_;
    PendingJobCounter jobs_;
    std::shared_ptr<Worker::JobSequence> outgoing_;
    std::shared_ptr<Worker::JobSequence> incoming_;
    // Set by a job that went without completing.
    std::shared_ptr<std::atomic<bool>> dropped_;
    DownQueue down_;
    bool timer_armed_ = false;
    // A header that no packet can have was passed up for the tunnel to fail
    // on: nothing after it is read.
    bool broken_ = false;
    std::shared_ptr<DataPipeTimer> batch_timer_;
    ArenaSpanList pending_;
    uint64_t pending_total_ = 0;
    uint64_t last_compression_us_ = 0;
    BufferQueue received_;
    TunnelPacketHeaderV2 header_;
    bool has_header_ = false;
};
