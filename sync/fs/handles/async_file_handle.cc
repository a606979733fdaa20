/*
 * Runs reads and writes asynchronously, through POSIX AIO or a thread of the handle's own. Submit
 * allocates a request and counts it in a tracker; every outcome, be it success, failure to start
 * or cancellation, ends in Complete, which fills the status, tells the target, deletes the request
 * and lowers the count. Open and Close first drain what is outstanding, so no request outlives the
 * descriptor it was given. The tracker is shared with the requests because a target may release
 * the handle from inside its own completion.
 */
#include "sync/fs/handles/async_file_handle.h"

#include <cerrno>
#include <climits>

#include "sync/fs/handles/async_file_handle_thread.h"
#include "sync/util/files/disk_stats.h"

class AsyncFileHandle::InFlight {
public:
    void Begin() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
    }
    void End() {
        std::lock_guard<std::mutex> lock(mutex_);
        --count_;
        idle_.notify_all();
    }
    int GetCount() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    bool WaitIdleFor(std::chrono::milliseconds limit) const {
        // A caller inside a completion of this handle is itself still counted, so it waits for a
        // count of 1 instead of 0; otherwise it would wait for itself.
        const int own = t_completing == this ? 1 : 0;
        std::unique_lock<std::mutex> lock(mutex_);
        return idle_.wait_for(lock, limit, [this, own] { return count_ <= own; });
    }
    // Waits until no completion is outstanding but, when called from inside
    // one of them (its target let the handle go), the caller's own.
    void WaitIdle() const {
        const int own = t_completing == this ? 1 : 0;
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [this, own] { return count_ <= own; });
    }

    // The tracker whose completion runs on this thread.
    static thread_local const InFlight* t_completing;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable idle_;
    int count_ = 0;
};

thread_local const AsyncFileHandle::InFlight* AsyncFileHandle::InFlight::t_completing = nullptr;

AsyncFileHandle::AsyncFileHandle(const std::string& path, AsyncIO* target, AsyncBackEnd back_end)
    : FileHandle(path),
      target_(target),
      in_flight_(std::make_shared<InFlight>()),
      own_thread_(back_end == AsyncBackEnd::kOwnThread
                      ? std::make_unique<OwnThread>(&AsyncFileHandle::Complete)
                      : nullptr) {}

AsyncFileHandle::~AsyncFileHandle() {
    // Has to happen here, while the tracker and the own thread still exist; the base destructor
    // runs after they are gone.
    AsyncFileHandle::Close();
}

bool AsyncFileHandle::Open(int32_t mode, bool transfer, int32_t extra_flags, int32_t reserved,
                           bool executable) {
    Guard guard(*this);
    Drain();
    return FileHandle::Open(mode, transfer, extra_flags, reserved, executable);
}

void AsyncFileHandle::Close() {
    Guard guard(*this);
    Drain();
    FileHandle::Close();
}

// The two ways report differently: the own thread hands back requests that the caller must
// complete, while aio_cancel leaves the list empty and its cancelled requests arrive through
// OnAioCompleted.
int AsyncFileHandle::CancelQueued(std::vector<AsyncRequest*>* cancelled) {
    if (own_thread_) return own_thread_->Cancel(cancelled);
    return aio_cancel(GetDescriptor(), nullptr);
}

void AsyncFileHandle::Drain() {
    if (in_flight_->GetCount() == 0) return;
    std::vector<AsyncRequest*> cancelled;
    if (IsOpen()) CancelQueued(&cancelled);
    for (AsyncRequest* request : cancelled) Complete(request, IoStatus{ECANCELED, 0});
    // Cancelling does not stop requests already running, so the wait is still needed. Open and
    // Close hold the handle's lock meanwhile, so a target on another thread must not need that
    // lock to finish.
    in_flight_->WaitIdle();
}

int AsyncFileHandle::GetPendingCount() const {
    return in_flight_->GetCount();
}

bool AsyncFileHandle::WaitForPending(std::chrono::milliseconds limit) const {
    return in_flight_->WaitIdleFor(limit);
}

// Does not wait: requests that could not be cancelled may still complete after this returns.
int AsyncFileHandle::CancelPending() {
    std::vector<AsyncRequest*> cancelled;
    int result;
    {
        Guard guard(*this);
        if (!IsOpen()) return AIO_ALLDONE;
        result = CancelQueued(&cancelled);
    }
    // Outside the handle's lock, as a system completion would run.
    for (AsyncRequest* request : cancelled) Complete(request, IoStatus{ECANCELED, 0});
    return result;
}

uint32_t AsyncFileHandle::ReadAt(void* buffer, uint32_t length, uint64_t offset, IoStatus* status) {
    return Submit(buffer, length, offset, status, false);
}

uint32_t AsyncFileHandle::WriteAt(const void* data, uint32_t length, uint64_t offset,
                                  IoStatus* status) {
    return Submit(const_cast<void*>(data), length, offset, status, true);
}

// Buffer and status must stay valid until the completion. A request that cannot start is still
// announced and completed, on the calling thread before this returns, so a nonzero result does not
// mean the target heard nothing.
uint32_t AsyncFileHandle::Submit(void* buffer, uint32_t length, uint64_t offset, IoStatus* status,
                                 bool writing) {
    Guard guard(*this);
    auto* request = new AsyncRequest();
    request->target = target_;
    request->status = status;
    request->statistics_kind = writing ? 2 : 1;
    // Remembered because the completion usually runs on another thread, while the bytes are
    // credited to the thread that asked.
    request->thread = std::this_thread::get_id();
    request->in_flight = in_flight_;
    struct aiocb& control = request->control;
    control.aio_fildes = GetDescriptor();
    control.aio_offset = static_cast<off_t>(offset);
    control.aio_buf = buffer;
    control.aio_nbytes = length;
    control.aio_sigevent.sigev_notify = SIGEV_THREAD;
    control.aio_sigevent.sigev_notify_function = &AsyncFileHandle::OnAioCompleted;
    control.aio_sigevent.sigev_value.sival_ptr = request;
    // Counted and announced before submission, since the completion may run before aio_read or
    // aio_write returns.
    in_flight_->Begin();
    if (target_) target_->OnRequestStarted(request);

    int result;
    if (!IsOpen()) {
        errno = EBADF;
        // off_t is signed, so an offset such as 9223372036854775808 would turn negative.
        result = -1;
    } else if (offset > static_cast<uint64_t>(LLONG_MAX)) {
        errno = writing ? EFBIG : EINVAL;
        result = -1;
    } else if (own_thread_) {
        result = own_thread_->Submit(request) ? 0 : -1;
    } else {
        result = writing ? aio_write(&control) : aio_read(&control);
    }
    // The request may already be completed and deleted at this point and must not be touched.
    if (result == 0) {
        Report(0, nullptr);
        return 0;
    }
    request->submitted = false;
    request->error = errno;
    Report(request->error, nullptr);
    Complete(request, IoStatus{request->error, 0});
    // Complete has deleted the request, so the error is taken from the handle.
    return static_cast<uint32_t>(last_error_);
}

void AsyncFileHandle::OnAioCompleted(union sigval value) {
    auto* request = static_cast<AsyncRequest*>(value.sival_ptr);
    // The error is read first because aio_return retires the request's result and may be called
    // only once. On failure it gives -1, which is reported as a count of 0.
    const int error = aio_error(&request->control);
    const ssize_t count = aio_return(&request->control);
    IoStatus result{error, 0};
    if (error == 0 && count > 0) result.count = static_cast<uint32_t>(count);
    Complete(request, result);
}

void AsyncFileHandle::Complete(AsyncRequest* request, IoStatus result) {
    if (request->submitted && result.error == 0 && result.count > 0) {
        const uint64_t bytes = result.count;
        if (request->statistics_kind == 2) {
            AddDiskStatsForThread(request->thread, 0, bytes);
        } else {
            AddDiskStatsForThread(request->thread, bytes, 0);
        }
    }
    // Written before the target is told, as the target may read the status or free it.
    if (request->status) *request->status = result;

    // Moved out so that the tracker survives both the deleted request and a handle released by the
    // target.
    std::shared_ptr<InFlight> in_flight = std::move(request->in_flight);
    // Completions can nest when a target submits a request that fails at once, so the outer mark
    // is put back afterwards.
    const InFlight* outer = InFlight::t_completing;
    InFlight::t_completing = in_flight.get();
    if (request->target) request->target->OnRequestCompleted(request);
    InFlight::t_completing = outer;
    delete request;
    // Comes last: once the count drops, a waiting Close may return and its caller may destroy the
    // target.
    in_flight->End();
}
