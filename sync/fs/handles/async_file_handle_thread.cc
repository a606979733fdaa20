/*
 * Runs queued reads and writes one after another on a single worker thread. Submit, Cancel and the
 * worker meet in a shared Queue under its mutex; the worker pops a request, performs it with
 * Transfer and hands the result to the completion, both without holding the lock. Destruction sets
 * the stop flag, but the worker leaves only once the queue is empty.
 */
#include "sync/fs/handles/async_file_handle_thread.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>

#include "sync/util/posix/thread_signal_stack.h"

struct AsyncFileHandle::OwnThread::Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<AsyncRequest*> waiting;
    bool running = false;
    bool stop = false;
};

AsyncFileHandle::OwnThread::OwnThread(Completion complete)
    : complete_(complete), queue_(std::make_shared<Queue>()) {}

AsyncFileHandle::OwnThread::~OwnThread() {
    {
        std::lock_guard<std::mutex> lock(queue_->mutex);
        queue_->stop = true;
    }
    queue_->wake.notify_all();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

bool AsyncFileHandle::OwnThread::Submit(AsyncRequest* request) {
    std::lock_guard<std::mutex> lock(queue_->mutex);
    if (!thread_.joinable()) {
        try {
            thread_ = StartThreadWithSignalStack(&OwnThread::Run, queue_, complete_);
        } catch (const std::system_error& failure) {
            // Callers read the reason from errno, where zero would look like no error, so a zero
            // code becomes EAGAIN.
            errno = failure.code().value() ? failure.code().value() : EAGAIN;
            return false;
        }
    }
    queue_->waiting.push_back(request);
    queue_->wake.notify_one();
    return true;
}

int AsyncFileHandle::OwnThread::Cancel(std::vector<AsyncRequest*>* cancelled) {
    std::lock_guard<std::mutex> lock(queue_->mutex);
    const bool any = !queue_->waiting.empty();
    cancelled->insert(cancelled->end(), queue_->waiting.begin(), queue_->waiting.end());
    queue_->waiting.clear();
    // With one request running and two waiting, both waiting ones move to `cancelled` and the
    // result is still AIO_NOTCANCELED.
    if (queue_->running) return AIO_NOTCANCELED;
    return any ? AIO_CANCELED : AIO_ALLDONE;
}

void AsyncFileHandle::OwnThread::Run(std::shared_ptr<Queue> queue, Completion complete) {
    for (;;) {
        AsyncRequest* request = nullptr;
        {
            std::unique_lock<std::mutex> lock(queue->mutex);
            queue->wake.wait(lock, [&] { return queue->stop || !queue->waiting.empty(); });
            if (queue->waiting.empty()) return;
            request = queue->waiting.front();
            queue->waiting.pop_front();
            // Set under the same lock as the pop, so Cancel finds a request either in the queue or
            // running, never in between.
            queue->running = true;
        }
        const IoStatus result = Transfer(*request);
        {
            std::lock_guard<std::mutex> lock(queue->mutex);
            // Cleared before the completion runs, so a Cancel from then on no longer counts this
            // request as running.
            queue->running = false;
        }
        complete(request, result);
    }
}

IoStatus AsyncFileHandle::OwnThread::Transfer(const AsyncRequest& request) {
    const struct aiocb& control = request.control;
    const bool writing = request.statistics_kind == 2;
    void* buffer = const_cast<void*>(control.aio_buf);
    ssize_t count;
    do {
        count = writing ? pwrite(control.aio_fildes, buffer, control.aio_nbytes, control.aio_offset)
                        : pread(control.aio_fildes, buffer, control.aio_nbytes, control.aio_offset);
        // Pipes and sockets refuse positional calls with ESPIPE; the plain call then takes over,
        // and EINTR from either one restarts the loop.
        if (count < 0 && errno == ESPIPE) {
            count = writing ? write(control.aio_fildes, buffer, control.aio_nbytes)
                            : read(control.aio_fildes, buffer, control.aio_nbytes);
        }
    } while (count < 0 && errno == EINTR);
    if (count < 0) return IoStatus{errno, 0};
    return IoStatus{0, static_cast<uint32_t>(count)};
}
