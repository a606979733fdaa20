/*
 * Batches outgoing data into zlib streams, each sent as one packet of type COMPRESSED, and splits
 * incoming data into packets, inflating the compressed ones and passing the others up as they
 * came. The zlib work runs as jobs on the worker pool, and their completions act on the layer.
 * Each direction has its own job sequence; plain packets and state changes go through it as jobs
 * without work, so they keep their place behind earlier data. A job that goes away uncompleted
 * sets the shared flag dropped_, and the next completion then closes the layer.
 */
#include "sync/discovery/tunnel_compressor.h"

#include <zlib.h>

#include <utility>

#include "sync/core/run_context.h"
#include "sync/discovery/down_queue.h"
#include "sync/discovery/packet_limit.h"
#include "sync/discovery/pipe_thread_step.h"
#include "sync/logging/pnlog.h"
#include "sync/net/data_pipe_thread_config.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/posix/thrsync_posix.h"

namespace {

const char kCompressorSource[] = "TunnelCompressor";
// One batch compresses at most about this much, so that what it inflates to
// stays within the packet limit of every peer of ours.
constexpr uint64_t kMaxBatch = 512 * 1024;
// Inflating past the packet limit: the packet is refused.
constexpr int kInflateTooLarge = -100;
constexpr uint32_t kHeaderSize = TunnelPacketHeaderV2::kSize;

// One zlib stream of the spans, into a span with room for the packet header
// in front. 0, -1 when the stream did not end, or zlib's error.
int Deflate(const TunnelCompressor::ArenaSpanList& spans, uint64_t total, ArenaSpan* out) {
    z_stream stream{};
    int result = deflateInit(&stream, Z_DEFAULT_COMPRESSION);
    if (result != Z_OK) return result;
    // The output is allocated once, at zlib's upper bound for the input size plus the header's
    // room. avail_out counts the bound alone, so deflate cannot run past the end of the span.
    const uLong bound = compressBound(static_cast<uLong>(total));
    ArenaSpan output = ArenaSpan::Uninitialized(bound + kHeaderSize);
    output.ReserveFront(kHeaderSize);
    stream.next_out = output.data();
    stream.avail_out = static_cast<uInt>(bound);
    uint64_t fed = 0;
    for (const ArenaSpan& span : spans) {
        fed += span.size();
        // Z_FINISH goes with the span that brings the last byte. For spans of 100 and 50 bytes
        // with a total of 150, the first has fed at 100 and uses Z_NO_FLUSH, the second reaches
        // 150 and finishes the stream.
        const int flush = fed < total ? Z_NO_FLUSH : Z_FINISH;
        stream.next_in = span.data();
        stream.avail_in = static_cast<uInt>(span.size());
        do {
            result = deflate(&stream, flush);
        } while (result == Z_OK && (stream.avail_in != 0 || flush == Z_FINISH) &&
                 stream.avail_out != 0);
        // Z_BUF_ERROR only says that a call could make no progress, as can happen with an empty
        // span, so the next span is still tried. Z_STREAM_END leaves the loop here too, which
        // skips empty spans behind the last byte.
        if (result != Z_OK && result != Z_BUF_ERROR) break;
    }
    const uint64_t produced = bound - stream.avail_out;
    deflateEnd(&stream);
    // Only a finished stream is handed out. The total must equal the sum of the span sizes: were
    // it larger, Z_FINISH would not be passed and the result would be -1.
    if (result == Z_STREAM_END) {
        output.Truncate(produced);
        *out = std::move(output);
        return 0;
    }
    return result == Z_OK || result == Z_BUF_ERROR ? -1 : result;
}

// The zlib stream inflated into chunks; stops past `limit` bytes.
int Inflate(const ArenaSpan& input, uint64_t limit, TunnelCompressor::ArenaSpanList* chunks) {
    z_stream stream{};
    int result = inflateInit(&stream);
    if (result != Z_OK) return result;
    // A chunk is at least as large as the input, so a big packet is not cut into a great many
    // small pieces.
    const uint64_t chunk_size = input.size() > TunnelCompressor::kInflateChunk
                                    ? input.size()
                                    : TunnelCompressor::kInflateChunk;
    stream.next_in = input.data();
    stream.avail_in = static_cast<uInt>(input.size());
    uint64_t produced = 0;
    int code = 0;
    for (;;) {
        ArenaSpan chunk = ArenaSpan::Uninitialized(chunk_size);
        stream.next_out = chunk.data();
        stream.avail_out = static_cast<uInt>(chunk_size);
        // Z_FINISH is passed although the output may not fit: inflate then fills the chunk, and
        // the loop goes on with a fresh one. With chunks of 100 bytes, a result of 250 would come
        // out as 100, 100 and 50.
        result = inflate(&stream, Z_FINISH);
        const uint64_t written = chunk_size - stream.avail_out;
        produced += written;
        chunk.Truncate(written);
        // The last turn writes nothing when the data exactly filled the chunk before it, and an
        // empty span is not worth passing on.
        if (written != 0) chunks->push_back(std::move(chunk));
        // Tested before the end of the stream, so a stream that ends in the very chunk that
        // crosses the limit is refused too. The excess is at most one chunk.
        if (produced > limit) {
            code = kInflateTooLarge;
            break;
        }
        if (result == Z_STREAM_END) break;
        // A full chunk: on to the next. Anything else is an error, or the
        // input ended before the stream did.
        if ((result == Z_OK || result == Z_BUF_ERROR) && stream.avail_out == 0) continue;
        code = result == Z_OK || result == Z_BUF_ERROR ? Z_BUF_ERROR : result;
        break;
    }
    inflateEnd(&stream);
    // All or nothing: what was inflated before an error does not go up.
    if (code != 0) chunks->clear();
    return code;
}

}  // namespace

namespace {

// A job that tells the layer when it goes without completing.
class CompressorJob : public Worker::Job {
public:
    // The job shares the flag instead of pointing to the layer, so it can still set it when it is
    // destroyed after the layer. It is atomic because that may happen on another thread than the
    // one reading it.
    explicit CompressorJob(std::shared_ptr<std::atomic<bool>> dropped)
        : dropped_(std::move(dropped)) {}
    ~CompressorJob() override {
        if (!completed_) dropped_->store(true);
    }
    void Complete() final {
        // Set before Finish, so the destructor leaves the flag alone whatever Finish does.
        completed_ = true;
        Finish();
    }

protected:
    virtual void Finish() = 0;

private:
    std::shared_ptr<std::atomic<bool>> dropped_;
    bool completed_ = false;
};

// Run uses only what the job itself owns, and the layer is reached only through done_ in Finish,
// so compressing needs no lock on the layer's fields.
class CompressJob : public CompressorJob {
public:
    CompressJob(std::shared_ptr<std::atomic<bool>> dropped, TunnelCompressor::ArenaSpanList spans,
                uint64_t total, std::function<void(int, ArenaSpan)> done)
        : CompressorJob(std::move(dropped)),
          spans_(std::move(spans)),
          total_(total),
          done_(std::move(done)) {}
    bool Run() override {
        code_ = Deflate(spans_, total_, &output_);
        // Frees the input on the worker instead of holding it until the completion gets its turn.
        spans_.clear();
        return true;
    }

private:
    void Finish() override { done_(code_, std::move(output_)); }

    TunnelCompressor::ArenaSpanList spans_;
    uint64_t total_;
    std::function<void(int, ArenaSpan)> done_;
    int code_ = 0;
    ArenaSpan output_;
};

// The limit is fixed when the job is made, so Run does not have to reach for the settings from a
// worker.
class UnCompressJob : public CompressorJob {
public:
    UnCompressJob(std::shared_ptr<std::atomic<bool>> dropped, ArenaSpan payload, uint64_t limit,
                  std::function<void(int, TunnelCompressor::ArenaSpanList)> done)
        : CompressorJob(std::move(dropped)),
          payload_(std::move(payload)),
          limit_(limit),
          done_(std::move(done)) {}
    bool Run() override {
        code_ = Inflate(payload_, limit_, &chunks_);
        payload_.Reset();
        return true;
    }

private:
    void Finish() override { done_(code_, std::move(chunks_)); }

    ArenaSpan payload_;
    uint64_t limit_;
    std::function<void(int, TunnelCompressor::ArenaSpanList)> done_;
    int code_ = 0;
    TunnelCompressor::ArenaSpanList chunks_;
};

// A step without work, queued only to keep its place in a sequence.
class CompressPlainJob : public CompressorJob {
public:
    CompressPlainJob(std::shared_ptr<std::atomic<bool>> dropped, ArenaSpan span,
                     std::function<void(ArenaSpan)> done)
        : CompressorJob(std::move(dropped)), span_(std::move(span)), done_(std::move(done)) {}
    bool Run() override { return true; }

private:
    void Finish() override { done_(std::move(span_)); }

    ArenaSpan span_;
    std::function<void(ArenaSpan)> done_;
};

}  // namespace

TunnelCompressor::TunnelCompressor(std::shared_ptr<DataPipeThreadConfig> config,
                                   std::shared_ptr<RunContext> context, Clock clock)
    : DataPipe(config),
      context_(std::move(context)),
      clock_(std::move(clock)),
      jobs_(context_),
      outgoing_(std::make_shared<Worker::JobSequence>()),
      incoming_(std::make_shared<Worker::JobSequence>()),
      dropped_(std::make_shared<std::atomic<bool>>(false)) {
    // Kept in a member besides being the base's timer, because Flush sets its interval directly.
    // StopStackWorkers therefore has to drop both references.
    batch_timer_ = std::make_shared<DataPipeMsgThreadTimer>(std::move(config));
    SetTimer(batch_timer_);
}

TunnelCompressor::~TunnelCompressor() = default;

// Counts in microseconds, the unit of last_compression_us_ and of the batching delay; a clock_
// passed in must use the same unit.
uint64_t TunnelCompressor::Now() const {
    return clock_ ? clock_() : GetMicroseconds();
}

// ---------------------------------------------------------------------------
// Jobs

bool TunnelCompressor::Queue(std::unique_ptr<Worker::Job> job,
                             const std::shared_ptr<Worker::JobSequence>& seq) {
    std::shared_ptr<WorkerPool> pool = context_ ? context_->worker_pool.lock() : nullptr;
    // -1 stands for no completion queue. The one named by the thread config is tried first, then
    // the pool's default.
    int32_t queue = -1;
    if (const auto& config = thread_config(); config && config->GetCompletionQueue)
        queue = config->GetCompletionQueue();
    if (pool && queue < 0) queue = pool->GetDefaultCompletionQueue();
    if (pool && queue >= 0) {
        // The wrapper counts the job in jobs_, on which StopStackWorkers waits, and ties it to
        // seq, which keeps completions in the order of queueing.
        std::unique_ptr<Worker::Job> wrapped =
            std::make_unique<RefCountingOrderedJob>(jobs_, std::move(job), seq);
        pool->QueueJobOnWorker(wrapped, queue);
        // The pool empties the pointer when it takes the job; a job still held here was refused
        // and takes the shutdown path below.
        if (!wrapped) return true;
    }
    // No pool takes it: the job goes unrun, and so does the layer.
    DebugLog(kPipeLogCategory, "%S[%p]: no worker pool", TypeName().c_str(),
             static_cast<void*>(this));
    CloseForShutdown();
    return false;
}

bool TunnelCompressor::QueuePlain(const std::shared_ptr<Worker::JobSequence>& seq, ArenaSpan span,
                                  std::function<void(ArenaSpan)> completion) {
    return Queue(
        std::make_unique<CompressPlainJob>(dropped_, std::move(span), std::move(completion)), seq);
}

// Completions ask this before they act. A lost job leaves a gap in the data or a missed state
// change, so nothing queued behind it may take effect.
bool TunnelCompressor::CheckDropped() {
    if (!dropped_->load()) return false;
    CloseForShutdown();
    return true;
}

void TunnelCompressor::CloseForShutdown() {
    if (state() >= FAILED) return;
    // Calls the base class because this class's own SetState would queue another job, which is
    // just what may have failed. The layer above is then told directly.
    DataPipe::SetState(this, CLOSED, DataPipeError(SE_SHUTTING_DOWN));
    if (DataPipe* above = upper()) above->DataPipeOnState(this, CLOSED, error());
}

// ---------------------------------------------------------------------------
// Outgoing

bool TunnelCompressor::Write(DataPipe* /*source*/, ArenaSpan& span) {
    if (state() >= FAILED) {
        span.Reset();
        return true;
    }
    pending_total_ += span.size();
    pending_.push_back(std::move(span));
    Flush(false);
    return true;
}

void TunnelCompressor::OnTimeout() {
    // The timer has just fired, so the flag is lowered first; otherwise Flush would try to stop
    // it.
    timer_armed_ = false;
    Flush(true);
}

void TunnelCompressor::Flush(bool force) {
    if (pending_.empty()) return;
    const uint64_t now = Now();
    if (!force) {
        const auto* settings = context_ ? context_->settings.get() : nullptr;
        const int size = settings ? settings->Get<int>(TS_tunnel_compress_delay_size) : 102400;
        const int delay = settings ? settings->Get<int>(TS_tunnel_compress_delay_time) : 10000;
        // A size of zero or less, or of 524288 and more, gives kMaxBatch.
        const uint64_t batch = size > 0 && static_cast<uint64_t>(size) < kMaxBatch
                                   ? static_cast<uint64_t>(size)
                                   : kMaxBatch;
        // A batch waits only while it is small and the last one is recent. With 102400 bytes and
        // 10000 microseconds, 3000 bytes written 4000 microseconds after the last batch wait, but
        // after 12000 they go at once. If the clock steps back, the unsigned difference becomes
        // huge and the batch goes at once too.
        if (pending_total_ < batch && delay > 0 &&
            now - last_compression_us_ < static_cast<uint64_t>(delay)) {
            // Armed once per batch: later writes do not push the timer back, so a steady trickle
            // of small writes cannot hold a batch for ever.
            if (!timer_armed_) {
                timer_armed_ = true;
                batch_timer_->SetInterval(static_cast<uint64_t>(delay));
            }
            return;
        }
    }
    // Left running, the timer would fire for the batch now leaving and cut the next one short.
    if (timer_armed_) {
        timer_armed_ = false;
        batch_timer_->SetInterval(0);
    }
    ArenaSpanList spans = std::move(pending_);
    // A moved-from list has no specified contents, so it is emptied before it is used again.
    pending_.clear();
    const uint64_t total = pending_total_;
    pending_total_ = 0;
    last_compression_us_ = now;
    // The completion holds a bare this, so the layer must outlive its jobs; the waits in
    // StopStackWorkers are there for that.
    Queue(std::make_unique<CompressJob>(
              dropped_, std::move(spans), total,
              [this](int code, ArenaSpan output) { OnCompressed(code, std::move(output)); }),
          outgoing_);
}

void TunnelCompressor::OnCompressed(int code, ArenaSpan output) {
    if (CheckDropped() || lower() == nullptr) return;
    if (code != 0) {
        DebugLog(kPipeLogCategory, "%S[%p]: deflate failed: %d", TypeName().c_str(),
                 static_cast<void*>(this), code);
        RaiseError(DataPipeError(SE_NET_COMPRESSION_ERROR, kCompressorSource,
                                 "failed to compress outgoing data"));
        return;
    }
    if (state() >= FAILED) return;
    // The length is that of the compressed bytes. Deflate left room in front for the header; when
    // PrependHeader cannot place it there, it goes down as a span of its own ahead of the payload.
    const TunnelPacketHeaderV2 header(TunnelPacketType::COMPRESSED, 0,
                                      static_cast<uint32_t>(output.size()));
    if (!PrependHeader(header, output)) down_.Write(this, header.ToSpan());
    down_.Write(this, std::move(output));
}

void TunnelCompressor::OnWritable() {
    down_.Drain(this);
    // The tunnel above never sees a refusal (everything waits here), but its
    // streams' writers wait for the room this made.
    if (down_.empty())
        if (DataPipe* above = upper()) above->OnWritable();
}

void TunnelCompressor::SetState(DataPipe* caller, State state, const DataPipeError& error) {
    if (state <= this->state()) return;
    // The batch still waiting goes before the close.
    Flush(true);
    // The empty job marks the place of the state change behind the batch just flushed. The error
    // is captured by value, since the caller's object may be gone when the job completes.
    QueuePlain(outgoing_, ArenaSpan(), [this, caller, state, error](ArenaSpan) {
        if (CheckDropped()) return;
        // A close hands on what the layer below refused; its bound was
        // lifted for it.
        if (state == CLOSED) down_.Drain(this);
        DataPipe::SetState(caller, state, error);
    });
}

// ---------------------------------------------------------------------------
// Incoming

void TunnelCompressor::DataPipeOnData(DataPipe* /*source*/, ArenaSpan span) {
    // After a bad header the start of the next packet cannot be found, so all further input is
    // ignored.
    if (state() >= FAILED || broken_) return;
    received_.Append(std::move(span));
    ParsePackets();
}

void TunnelCompressor::ParsePackets() {
    for (;;) {
        // The header is kept between calls. If a packet has a payload of 100 bytes and 60 are
        // here, the loop returns at the size check, and the next call skips this block and tests
        // the size again.
        if (!has_header_) {
            uint8_t raw[kHeaderSize];
            if (!received_.Read(raw, sizeof raw)) return;
            header_ = TunnelPacketHeaderV2(raw);
            has_header_ = true;
            if (!header_.IsValid() || !header_.HasValidLength() ||
                header_.GetPayloadLength() > GetMaxPacketBytes(GeneralSettingsOf(context_.get()))) {
                // The tunnel above fails on this header with its own error,
                // after every packet before it.
                broken_ = true;
                received_.Clear();
                QueuePlain(incoming_, header_.ToSpan(),
                           [this](ArenaSpan span) { DeliverUp(std::move(span)); });
                return;
            }
        }
        const uint64_t payload = header_.GetPayloadLength();
        if (received_.size() < payload) return;
        has_header_ = false;
        if (static_cast<TunnelPacketType>(header_.GetType()) == TunnelPacketType::COMPRESSED) {
            // This packet's header is not passed up: Write on the sending side put the upper
            // layer's bytes into the stream as they were.
            Queue(std::make_unique<UnCompressJob>(
                      dropped_, received_.TakeSpan(payload),
                      GetMaxPacketBytes(GeneralSettingsOf(context_.get())),
                      [this](int code, ArenaSpanList chunks) {
                          OnUncompressed(code, std::move(chunks));
                      }),
                  incoming_);
        } else {
            ArenaSpan packet;
            if (payload == 0) {
                packet = header_.ToSpan();
            } else {
                // The layer above expects the header with a plain packet, so room for it is
                // requested in front of the payload and it is put back.
                packet = received_.TakeSpan(payload, kHeaderSize);
                PrependHeader(header_, packet);
            }
            // Queued although there is no work to do, so that it cannot overtake an earlier
            // compressed packet that is still being inflated.
            QueuePlain(incoming_, std::move(packet),
                       [this](ArenaSpan span) { DeliverUp(std::move(span)); });
        }
        // Queue closes the layer when no pool takes the job, and the remaining input must then not
        // be parsed.
        if (state() >= FAILED) return;
    }
}

void TunnelCompressor::OnUncompressed(int code, ArenaSpanList chunks) {
    if (CheckDropped() || state() >= FAILED) return;
    if (code != 0) {
        DebugLog(kPipeLogCategory, "%S[%p]: inflate failed: %d", TypeName().c_str(),
                 static_cast<void*>(this), code);
        RaiseError(DataPipeError(SE_NET_COMPRESSION_ERROR, kCompressorSource,
                                 "failed to uncompress incoming data"));
        return;
    }
    for (ArenaSpan& chunk : chunks) {
        // Looked up again for every chunk, because the layer above may close the connection while
        // it handles one. Chunks are cut by size, not at packet borders.
        DataPipe* above = upper();
        if (above == nullptr || state() >= FAILED) return;
        above->DataPipeOnData(this, std::move(chunk));
    }
}

void TunnelCompressor::DeliverUp(ArenaSpan span) {
    if (CheckDropped() || state() >= FAILED) return;
    if (DataPipe* above = upper()) above->DataPipeOnData(this, std::move(span));
}

void TunnelCompressor::DataPipeOnState(DataPipe* source, State state, const DataPipeError& error) {
    if (state <= this->state()) return;
    // The report from below waits behind the packets already queued, so the layer above gets the
    // data that came before the end first.
    QueuePlain(incoming_, ArenaSpan(), [this, source, state, error](ArenaSpan) {
        if (CheckDropped()) return;
        DataPipe::DataPipeOnState(source, state, error);
    });
}

// ---------------------------------------------------------------------------
// Stopping

void TunnelCompressor::StopStackWorkers(CleanupList& cleanups, Stack& stack) {
    const std::shared_ptr<DataPipeThreadConfig> config = thread_config();
    // While jobs are out, this returns without calling Done, so the step stays unfinished. When
    // the config does not report a running thread, it does not wait for them.
    auto wait_idle = [this, config, &stack] {
        const bool running = config && config->IsRunning && config->IsRunning();
        if (running && !jobs_.IsIdle()) return;
        stack.Done();
    };
    // Run last-pushed first: the batch timer goes on the message thread,
    // the jobs finish, the layers below stop, and jobs they caused finish.
    stack.Push(wait_idle);
    stack.Push([this, &cleanups, &stack] {
        stack.Await();
        DataPipe::StopStackWorkers(cleanups, stack);
    });
    // The jobs must be finished before the layers below stop, because their completions still
    // write to down_.
    stack.Push(wait_idle);
    // With the timer gone, OnTimeout can queue no new batch behind the waits. A batch still
    // pending is discarded, not sent.
    PushMessageThreadStep(stack, config, [this] {
        SetTimer(nullptr);
        batch_timer_.reset();
        pending_.clear();
        pending_total_ = 0;
        received_.Clear();
        down_.Clear();
    });
}
