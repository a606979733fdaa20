// The own-thread back end of AsyncFileHandle: one thread, started with the
// first request, runs the handle's requests in the order they came and then
// their completions, as glibc's aio runs the requests of one descriptor.
//
// Threads: Submit and Cancel from any thread. The thread holds the queue's
// state, not this object, so the handle may be destroyed from one of its
// completions: the destructor then lets the thread end on its own instead of
// joining it.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "sync/fs/handles/async_file_handle.h"

class AsyncFileHandle::OwnThread {
public:
    using Completion = void (*)(AsyncRequest* request, IoStatus result);

    explicit OwnThread(Completion complete);
    // Ends the thread once its queue is empty; the handle has drained it.
    ~OwnThread();
    OwnThread(const OwnThread&) = delete;
    OwnThread& operator=(const OwnThread&) = delete;

    // Queues the request (its control block says what to do); false with
    // errno set when no thread could be started.
    bool Submit(AsyncRequest* request);
    // Takes every queued request out into `cancelled`; the request running
    // stays. AIO_NOTCANCELED when one runs, else AIO_CANCELED when any was
    // taken out, else AIO_ALLDONE.
    int Cancel(std::vector<AsyncRequest*>* cancelled);

private:
    struct Queue;
    static void Run(std::shared_ptr<Queue> queue, Completion complete);
    // One read or write as aio runs it: a descriptor that has no offsets
    // (a pipe) reads and writes at its current position.
    static IoStatus Transfer(const AsyncRequest& request);

    const Completion complete_;
    const std::shared_ptr<Queue> queue_;
    std::thread thread_;
};
