#include "sync/net/encrypt_handler_pipe.h"

#include <chrono>
#include <utility>

#include "sync/core/run_context.h"
#include "sync/logging/pnlog.h"
#include "sync/net/data_pipe_thread_config.h"
#include "sync/net/encrypt_handler_factory.h"
#include "sync/settings/sync_error.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/strfmt.h"

namespace {

int64_t NowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int32_t PickWorkerIndex(const std::shared_ptr<RunContext>& context) {
    std::shared_ptr<WorkerPool> pool = context ? context->worker_pool.lock() : nullptr;
    size_t count = pool ? pool->GetWorkerCount() : 1;
    uint32_t random = 0;
    GetRandomBytes(&random, sizeof(random));
    return static_cast<int32_t>(random % (count == 0 ? 1 : count));
}

// Moves what the worker appended to a side's storage into its output queue.
void Commit(ArenaPipeBuffer& storage, CircularBuffer& output) {
    while (ArenaSpan* front = storage.Front()) {
        output.Push(std::move(*front));
        storage.RemoveFront(1);
    }
}

}  // namespace

EncryptHandlerPipe::Side::Side()
    : input(kQueueInitialSpans, kQueueMaxSpans),
      output(kQueueInitialSpans, kQueueMaxSpans),
      storage("EHstorage") {}

EncryptHandlerPipe::EncryptHandlerPipe(std::shared_ptr<RunContext> context,
                                       std::unique_ptr<EncryptHandler> handler,
                                       std::shared_ptr<DataPipeThreadConfig> config)
    : DataPipe(std::move(config)),
      context_(std::move(context)),
      jobs_(context_),
      handler_(std::move(handler)),
      worker_index_(PickWorkerIndex(context_)),
      last_report_ns_(NowNanoseconds()) {
    if (handler_) info().set_encryption_name(handler_->GetProtocolName());
}

EncryptHandlerPipe::~EncryptHandlerPipe() {
    // The stop steps empty every queue before a stack is deleted.
    refused_.Reset();
    ClearQueues();
}

int32_t EncryptHandlerPipe::CompletionQueue() const {
    const auto& config = thread_config();
    return config && config->GetCompletionQueue ? config->GetCompletionQueue() : -1;
}

bool EncryptHandlerPipe::TryTakeJobSlot() {
    int32_t expected = 1;
    return job_idle_.load(std::memory_order_acquire) != 0 &&
           job_idle_.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
}

bool EncryptHandlerPipe::HasWork() const {
    if (!handler_) return false;
    return !read_.input.IsEmpty() || (handshake_done_ && !write_.input.IsEmpty());
}

bool EncryptHandlerPipe::Write(DataPipe* /*source*/, ArenaSpan& span) {
    if (pass_through_) {
        DataPipe* below = lower();
        return below != nullptr && below->Write(this, span);
    }
    // A failed or closing connection encrypts nothing more.
    if (stopping_.load(std::memory_order_acquire) || closing_ || state() >= FAILED) {
        span.Reset();
        return true;
    }
    if (bounded_ && (write_queued_.load(std::memory_order_acquire) >= kBoundedWriteBytes ||
                     !refused_.empty())) {
        writer_refused_ = true;
        return false;
    }
    write_queued_.fetch_add(span.size(), std::memory_order_acq_rel);
    write_.input.Push(std::move(span));
    // Before the handshake is done the first job runs it; afterwards only
    // a job can take the plaintext.
    if (handler_ && TryTakeJobSlot()) AddEncryptJob();
    return true;
}

void EncryptHandlerPipe::SetHandshakeDeadline(uint32_t seconds, std::shared_ptr<void> slot) {
    handshake_seconds_ = seconds;
    handshake_slot_ = std::move(slot);
}

void EncryptHandlerPipe::StartHandshakeDeadline() {
    if (handshake_seconds_ == 0) return;
    // The completion runs on the upper thread, and a stopping stack waits
    // for it as for every job of the pipe.
    QueuePlainJob(nullptr, [this] { ArmHandshakeDeadline(); });
}

void EncryptHandlerPipe::ArmHandshakeDeadline() {
    if (deadline_armed_ || handshake_seconds_ == 0 || handshake_over_ || closing_ ||
        state() >= FAILED) {
        return;
    }
    deadline_armed_ = true;
    SetTimer(std::make_shared<DataPipeMsgThreadTimer>(thread_config()));
    SetTimeout(handshake_seconds_);
}

void EncryptHandlerPipe::EndHandshakeWait() {
    handshake_slot_.reset();
    if (deadline_armed_ && HasTimer()) SetTimer(nullptr);
}

void EncryptHandlerPipe::OnTimeout() {
    if (handshake_over_ || state() >= FAILED) return;
    // A peer that keeps a connection in its handshake would otherwise hold
    // it, and a place among those in their handshake, for good. The failure
    // goes through the job order, behind a job that may still be running.
    auto fail = [this] {
        if (handshake_over_ || state() >= FAILED) return;
        EndHandshakeWait();
        RaiseError(DataPipeError(SE_NET_TIMEOUT, "EncryptHandlerPipe",
                                 Strfmt_String("no handshake within %u seconds",
                                               static_cast<uint32_t>(handshake_seconds_))));
    };
    if (!QueuePlainJob(nullptr, fail)) fail();
}

void EncryptHandlerPipe::DataPipeOnData(DataPipe* /*source*/, ArenaSpan span) {
    ArmHandshakeDeadline();
    if (pass_through_) {
        if (DataPipe* above = upper()) above->DataPipeOnData(this, std::move(span));
        return;
    }
    // Nothing that arrives after a failure, or once a close was asked for,
    // is read: more input must not keep the close waiting behind it.
    if (state() >= FAILED || closing_) return;
    if (!handler_ && decided_ == 0) {
        first_bytes_.insert(first_bytes_.end(), span.data(), span.data() + span.size());
        read_.input.Push(std::move(span));
        if (first_bytes_.empty()) {
            RaiseError(DataPipeError(SE_ENC_NEGOTIATION_ERROR, "EncryptHandlerPipe",
                                     "no data to choose the encryption from"));
            return;
        }
        std::unique_ptr<EncryptHandler> chosen = CreateIncomingEncryptHandler(
            context_, first_bytes_.data(), first_bytes_.size(), &decided_);
        if (!chosen || decided_ == 0) return;
        handler_ = std::move(chosen);
        info().set_encryption_name(handler_->GetProtocolName());
        first_bytes_.clear();
        first_bytes_.shrink_to_fit();
    } else {
        read_.input.Push(std::move(span));
    }
    if (handler_ && TryTakeJobSlot()) AddEncryptJob();
}

void EncryptHandlerPipe::AddEncryptJob() {
    ReportSlowPaths();
    std::unique_ptr<Worker::Job> job = std::make_unique<EncryptionJob>(this);
    if (!RefCountingJob::Queue(jobs_, job, CompletionQueue())) {
        // No pool: the data stays queued until the stack stops.
        DebugLog(kPipeLogCategory, "EncryptHandlerPipe[%p]: no worker pool",
                 static_cast<void*>(this));
    }
}

bool EncryptHandlerPipe::QueuePlainJob(std::function<void()> work,
                                       std::function<void()> completion) {
    std::unique_ptr<Worker::Job> job =
        std::make_unique<EncryptionPlainJob>(worker_index_, std::move(work), std::move(completion));
    return RefCountingJob::Queue(jobs_, job, CompletionQueue());
}

void EncryptHandlerPipe::ReportSlowPaths() {
    int64_t slow[6] = {read_.input.slow_hits(),  read_.output.slow_hits(),  0,
                       write_.input.slow_hits(), write_.output.slow_hits(), 0};
    if (slow[0] == 0 && slow[1] == 0 && slow[3] == 0 && slow[4] == 0) return;
    int64_t now = NowNanoseconds();
    if (now - last_report_ns_ <= 1000000000) return;
    last_report_ns_ = now;
    LogMessage(LOG_TLS,
               "999 EncryptionHandler this=%p slowDec(i:o:os)=%d : %d : %d slowEnc=%d : %d : %d",
               static_cast<void*>(this), read_.input.TakeSlowHits(), read_.output.TakeSlowHits(), 0,
               write_.input.TakeSlowHits(), write_.output.TakeSlowHits(), 0);
}

void EncryptHandlerPipe::OnJobComplete(EncryptionJob& job) {
    ArenaSpan span;
    if (DataPipe* below = lower()) {
        // A refused span waits for OnWritable instead of being lost: the
        // peer would wait for ever for the bytes of the stream it held.
        below_writable_.store(false, std::memory_order_release);
        if (refused_.empty() || below->Write(this, refused_)) {
            refused_.Reset();
            while (write_.output.Pop(&span)) {
                if (!below->Write(this, span)) {
                    refused_ = std::move(span);
                    break;
                }
                span.Reset();
            }
        }
    }
    if (upper() != nullptr) {
        while (read_.output.Pop(&span)) {
            DataPipe* above = upper();
            if (above == nullptr) break;
            above->DataPipeOnData(this, std::move(span));
        }
    }
    if (job.error().IsError()) {
        // The stack fails after the plaintext decrypted before the error.
        job_idle_.store(1, std::memory_order_release);
        refused_.Reset();
        ClearQueues();
        EndHandshakeWait();
        RaiseError(job.error());
        return;
    }
    if (!handshake_done_) handshake_done_ = job.handshake_result();
    if (!handshake_over_ && job.handshake_over()) {
        handshake_over_ = true;
        EndHandshakeWait();
    }
    // While the layer below refuses, no job follows by itself: one would
    // only encrypt more for it to refuse. New input or OnWritable starts the
    // next.
    const bool holding = !refused_.empty();
    if (writer_refused_ && !holding &&
        write_queued_.load(std::memory_order_acquire) < kBoundedWriteBytes / 2) {
        // Before the next job is queued: what the writer adds now goes with it.
        writer_refused_ = false;
        if (DataPipe* above = upper()) above->OnWritable();
    }
    if (HasWork() && !holding) {
        AddEncryptJob();
        return;
    }
    job_idle_.exchange(1, std::memory_order_acq_rel);
    // Data may have come while the flag was taken, or the layer below may
    // have become writable again.
    const bool flush = holding && below_writable_.exchange(false);
    if (((HasWork() && !holding) || flush) && TryTakeJobSlot()) AddEncryptJob();
}

void EncryptHandlerPipe::SetOpt(int32_t option, int64_t value) {
    if (option == kPipeOptBoundedWrites) bounded_ = value != kBoundedWritesLifted;
    DataPipe::SetOpt(option, value);
    // With the bounds below lifted, what the layer below refused goes down
    // through the job order, ahead of a close that may follow.
    if (option == kPipeOptBoundedWrites && value == kBoundedWritesLifted && !pass_through_)
        OnWritable();
}

void EncryptHandlerPipe::OnWritable() {
    if (pass_through_) {
        // Nothing waits here: the writer above is the one the layer below
        // refused.
        if (DataPipe* above = upper()) above->OnWritable();
        return;
    }
    below_writable_.store(true, std::memory_order_release);
    if (handler_ && TryTakeJobSlot()) AddEncryptJob();
}

void EncryptHandlerPipe::SetState(DataPipe* caller, State state, const DataPipeError& error) {
    if (pass_through_) {
        DataPipe::SetState(caller, state, error);
        return;
    }
    if (state >= FAILED) {
        EndHandshakeWait();
        closing_ = true;
    }
    DataPipeError copy = error;
    if (!QueuePlainJob(nullptr, [this, caller, state, copy] {
            // Bytes written just before the close may wait for a job queued
            // behind this one (the layer above wrote them while a job was
            // completing): the close follows them, so that a last message,
            // such as a refusal, still leaves.
            if (job_idle_.load(std::memory_order_acquire) == 1) {
                DataPipe::SetState(caller, state, copy);
            } else {
                SetState(caller, state, copy);
            }
        })) {
        DataPipe::SetState(caller, state, error);
    }
}

void EncryptHandlerPipe::DataPipeOnState(DataPipe* source, State state,
                                         const DataPipeError& error) {
    if (state < FAILED || pass_through_) {
        if (state == OPEN) ArmHandshakeDeadline();
        DataPipe::DataPipeOnState(source, state, error);
        return;
    }
    EndHandshakeWait();
    DataPipeError copy = error;
    if (!QueuePlainJob(nullptr, [this, source, state, copy] {
            if (job_idle_.load(std::memory_order_acquire) == 1) {
                DataPipe::DataPipeOnState(source, state, copy);
            } else {
                DataPipeOnState(source, state, copy);
            }
        })) {
        DataPipe::DataPipeOnState(source, state, error);
    }
}

void EncryptHandlerPipe::ConnectionIdle() {
    QueuePlainJob(
        [this] {
            write_.storage.Trim();
            read_.storage.Trim();
        },
        [] {});
    DataPipe::ConnectionIdle();
}

void EncryptHandlerPipe::ClearQueues() {
    write_.input.Clear();
    write_queued_.store(0, std::memory_order_release);
    write_.output.Clear();
    read_.input.Clear();
    read_.output.Clear();
}

void EncryptHandlerPipe::StopStackWorkers(CleanupList& cleanups, Stack& stack) {
    stopping_.store(true, std::memory_order_release);
    const std::shared_ptr<DataPipeThreadConfig> config = thread_config();
    auto message_thread_running = [config] {
        return config && config->IsRunning && config->IsRunning();
    };
    CleanupList* list = &cleanups;
    // Run last-pushed first: D, C, B, A.
    stack.Push([this, list, message_thread_running, &stack] {  // A
        if (!message_thread_running()) {
            // No completion runs any more: the refused span has no other
            // owner left.
            refused_.Reset();
            ClearQueues();
        }
        list->push_back(write_.storage.ToCleanup());
        list->push_back(read_.storage.ToCleanup());
        stack.Done();
    });
    stack.Push([this, message_thread_running, &stack] {  // B
        // The clearing job runs after every job queued before it on this
        // pipe's worker; until it has run (or the pool dropped it unrun), A
        // must not clear the queues beside it, even once the message thread
        // that would complete it is gone.
        auto cleared = std::make_shared<std::atomic<bool>>(false);
        std::shared_ptr<void> dropped(
            nullptr, [cleared](void*) { cleared->store(true, std::memory_order_release); });
        // The refused span belongs to the completions: a completion queued
        // before this job may still be using it while the worker clears, so
        // only this job's own completion lets it go.
        QueuePlainJob(
            [this, cleared, dropped = std::move(dropped)] {
                ClearQueues();
                cleared->store(true, std::memory_order_release);
            },
            [this] { refused_.Reset(); });
        stack.steps.back() = [this, cleared, message_thread_running, &stack] {
            if (!cleared->load(std::memory_order_acquire)) return;
            if (message_thread_running() && !jobs_.IsIdle()) return;
            stack.Done();
        };
        stack.progress = true;
    });
    stack.Push([this, list, &stack] {  // C
        // Await replaces this step: keep what it needs first.
        EncryptHandlerPipe* self = this;
        CleanupList* cleanup_list = list;
        Stack* steps = &stack;
        steps->Await();
        self->DataPipe::StopStackWorkers(*cleanup_list, *steps);
    });
    stack.Push([this, message_thread_running, &stack] {  // D
        if (message_thread_running() && !jobs_.IsIdle()) return;
        stack.Done();
    });
}

// ---------------------------------------------------------------------------
// EncryptionJob

EncryptionJob::EncryptionJob(EncryptHandlerPipe* pipe)
    : pipe_(pipe), worker_index_(pipe->worker_index_), handshake_pending_(!pipe->handshake_done_) {}

bool EncryptionJob::Run() {
    EncryptHandler* handler = pipe_->handler_.get();
    uint64_t taken = 0;
    ArenaSpan span;
    while (taken < EncryptHandlerPipe::kJobByteLimit && pipe_->read_.input.Pop(&span)) {
        taken += span.size();
        size_t length = span.size();
        if (!handler->Decrypt(span.data(), &length, this)) {
            DataPipeError error = handler->GetError();
            if (error.IsError()) error_ = error;
        }
        span.Reset();
        if (error_.IsError()) {
            // Whatever followed the failure is never looked at.
            pipe_->read_.input.Clear();
            break;
        }
    }
    Commit(pipe_->read_.storage, pipe_->read_.output);
    if (error_.IsError()) {
        Commit(pipe_->write_.storage, pipe_->write_.output);
        return true;
    }
    if (handshake_pending_) {
        handshake_result_ = handler->Handshake(this);
        if (!handshake_result_ && handler->GetError().IsError()) error_ = handler->GetError();
    }
    if (!handshake_pending_ || handshake_result_) {
        // Plaintext written before the handshake finished goes out now, in
        // order, right behind the handshake's last bytes.
        taken = 0;
        while (!error_.IsError() && taken < EncryptHandlerPipe::kJobByteLimit &&
               pipe_->write_.input.Pop(&span)) {
            taken += span.size();
            pipe_->write_queued_.fetch_sub(span.size(), std::memory_order_acq_rel);
            if (!handler->Encrypt(span.data(), span.size(), this)) {
                DataPipeError error = handler->GetError();
                // A failed write is never dropped in silence.
                error_ = error.IsError()
                             ? error
                             : DataPipeError(SE_ENC_UNKNOWN_ERROR, handler->GetProtocolName(),
                                             "encryption failed");
            }
            span.Reset();
        }
    }
    Commit(pipe_->write_.storage, pipe_->write_.output);
    handshake_over_ = !error_.IsError() && (!handshake_pending_ || handshake_result_) &&
                      handler->IsHandshakeOver();
    return true;
}

void EncryptionJob::Complete() {
    EncryptHandlerPipe* pipe = pipe_;
    pipe_ = nullptr;
    if (pipe != nullptr) pipe->OnJobComplete(*this);
}

void EncryptionJob::WriteEncrypted(const uint8_t* data, size_t length) {
    if (length > 0) pipe_->write_.storage.Append(data, length);
}

void EncryptionJob::WriteDecrypted(const uint8_t* data, size_t length) {
    if (length > 0) pipe_->read_.storage.Append(data, length);
}

uint8_t* EncryptionJob::ReserveEncrypted(size_t length) {
    return pipe_->write_.storage.Reserve(length);
}

void EncryptionJob::CommitEncrypted(size_t length) {
    pipe_->write_.storage.Commit(length);
}

uint8_t* EncryptionJob::ReserveDecrypted(size_t length) {
    return pipe_->read_.storage.Reserve(length);
}

void EncryptionJob::CommitDecrypted(size_t length) {
    pipe_->read_.storage.Commit(length);
}

void EncryptionJob::RaiseError() {
    DataPipeError error = pipe_->handler_->GetError();
    if (error.IsError()) error_ = error;
}
