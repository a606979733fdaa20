// A file handle whose positional reads and writes are queued to the system's
// asynchronous I/O (glibc aio with a notification thread per completion)
// instead of blocking the caller. Sequential reads and writes stay
// synchronous. Each request reports its start and its end to the handle's
// completion target, an AsyncIO.
//
// Back ends: the system's aio, or a thread the handle owns that runs the
// handle's requests one after the other, as glibc runs the requests of one
// descriptor, and their completions. ThreadSanitizer cannot follow glibc's
// notification threads (glibc makes them past the calls it watches, and it
// dies in the first one), so builds under it take the handle's own thread by
// default: the completion path and its targets are then race-checked. With
// the own thread, requests that a cancel takes out of the queue complete on
// the cancelling thread before CancelPending (or Close) returns.
//
// Lifetime: the caller's buffer and IoStatus must stay alive until the
// target hears of the request's end. The handle itself never outlives its
// requests' completions: Close, Open and the destructor cancel what is still
// queued and wait until every completion has returned, so no completion runs
// after its handle is gone (a request the system cannot cancel, such as a read
// of an empty pipe, is waited for).
//
// Threads: ReadAt, WriteAt and CancelPending may be called while completions
// run on the system's threads. Completions touch neither the handle nor its
// lock; the completion target must be safe to call from those threads, and
// must not call into the handle from a completion (Close waits for the
// completions while it holds the handle's lock); dropping its last reference
// there is allowed.
#pragma once

#include <aio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sync/fs/handles/file_handle.h"

struct AsyncRequest;

// Where a handle's queued requests run: the system's aio, or the handle's
// own thread.
enum class AsyncBackEnd : uint8_t {
    kSystemAio,
    kOwnThread,
};

#if defined(__SANITIZE_THREAD__)
#define VUDI_ASYNC_OWN_THREAD_DEFAULT 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VUDI_ASYNC_OWN_THREAD_DEFAULT 1
#endif
#endif

#ifdef VUDI_ASYNC_OWN_THREAD_DEFAULT
inline constexpr AsyncBackEnd kDefaultAsyncBackEnd = AsyncBackEnd::kOwnThread;
#else
inline constexpr AsyncBackEnd kDefaultAsyncBackEnd = AsyncBackEnd::kSystemAio;
#endif

// The completion target of asynchronous requests.
class AsyncIO {
public:
    virtual ~AsyncIO() = default;
    // On the submitting thread, just before the request goes to the system.
    virtual void OnRequestStarted(AsyncRequest* request) = 0;
    // Once per request after its result was stored in its IoStatus: on a
    // system thread, or on the submitting thread when submission failed. The
    // record is freed when this returns; keep nothing of it.
    virtual void OnRequestCompleted(AsyncRequest* request) = 0;
};

class AsyncFileHandle : public FileHandle {
public:
    // The target is not owned; it must outlive the handle's requests. Without
    // one, requests still run and fill their IoStatus, unannounced.
    AsyncFileHandle(const std::string& path, AsyncIO* target,
                    AsyncBackEnd back_end = kDefaultAsyncBackEnd);
    ~AsyncFileHandle() override;

    bool Open(int32_t mode, bool transfer, int32_t extra_flags = 0, int32_t reserved = 0,
              bool executable = false) override;
    void Close() override;
    // Queue the transfer and return at once: 0 when it was queued, else the
    // errno of the refused submission (a closed handle gives EBADF), which is
    // also reported through the target with the status (errno, 0). The status
    // receives (aio error, 0) or (0, count) when the request ends; the bytes
    // are counted for the submitting thread.
    uint32_t ReadAt(void* buffer, uint32_t length, uint64_t offset, IoStatus* status) override;
    uint32_t WriteAt(const void* data, uint32_t length, uint64_t offset, IoStatus* status) override;
    // Asks the system to cancel every outstanding request of the descriptor;
    // cancelled requests complete with ECANCELED. The aio_cancel result
    // (AIO_NOTCANCELED while a request that was not cancelled still runs).
    int CancelPending() override;

    // Requests submitted and not yet completed.
    int GetPendingCount() const;
    // Waits at most `limit` for every request to complete; true when none is
    // left. A caller that must not hang on a request the system may never end
    // (a probe, a reader) waits here, cancels on false, and reports it.
    bool WaitForPending(std::chrono::milliseconds limit) const;

    // Counts the requests between submission and the end of their completion.
    class InFlight;
    // The back end that runs requests on a thread of the handle's own.
    class OwnThread;

private:
    uint32_t Submit(void* buffer, uint32_t length, uint64_t offset, IoStatus* status, bool writing);
    // Cancels what the back end still queues; requests taken out of an own
    // thread's queue land in `cancelled`, for the caller to complete.
    int CancelQueued(std::vector<AsyncRequest*>* cancelled);
    // Cancels what is queued and waits for every completion to return.
    void Drain();
    static void OnAioCompleted(union sigval value);
    // Stores the result, counts the bytes, tells the target and frees the
    // request.
    static void Complete(AsyncRequest* request, IoStatus result);

    AsyncIO* const target_;
    const std::shared_ptr<InFlight> in_flight_;
    // Only with the own-thread back end.
    std::unique_ptr<OwnThread> own_thread_;
};

// One queued request, made by ReadAt or WriteAt and freed after its completion.
struct AsyncRequest {
    AsyncIO* target = nullptr;
    IoStatus* status = nullptr;
    // Cleared when the system refused the request; `error` then holds why.
    bool submitted = true;
    int error = 0;
    struct aiocb control {};
    // 1: the bytes count as read, 2: as written.
    uint8_t statistics_kind = 0;
    std::thread::id thread;
    std::shared_ptr<AsyncFileHandle::InFlight> in_flight;
};
