#include "sync/http/http_connection_pool.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "sync/core/run_context.h"
#include "sync/core/work/worker_pool.h"
#include "sync/http/http_client_pipe.h"
#include "sync/logging/pnlog.h"
#include "sync/net/connection_pool.h"
#include "sync/net/data_pipe_thread_config.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/net/parsed_url.h"
#include "sync/util/posix/thread_signal_stack.h"
#include "sync/util/posix/thrsync_posix.h"

namespace {

constexpr uint32_t kPoolLogCategory = LOG_NET;

}  // namespace

// ---- HttpMessageThread ----------------------------------------------------------------

HttpMessageThread::HttpMessageThread(std::shared_ptr<RunContext> context)
    : context_(std::move(context)) {
    thread_ = std::thread([this] {
        EnsureThreadSignalStack();
        ThreadLoop();
    });
}

HttpMessageThread::~HttpMessageThread() {
    if (thread_.joinable()) Stop();
}

void HttpMessageThread::Post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    wake_.notify_one();
}

void HttpMessageThread::Stop() {
    Post([this] { running_.exchange(false); });
    if (thread_.joinable()) thread_.join();
}

void HttpMessageThread::ThreadLoop() {
    std::weak_ptr<WorkerPool> workers =
        context_ ? context_->worker_pool : std::weak_ptr<WorkerPool>();
    if (std::shared_ptr<WorkerPool> pool = workers.lock()) {
        completion_queue_.store(pool->RegisterCompletionQueue([this] {
            std::lock_guard<std::mutex> lock(mutex_);
            completions_ = true;
            wake_.notify_one();
        }));
    }
    while (running_.load()) {
        std::vector<std::function<void()>> taken;
        // The thread sleeps until its next timer is due, or until a task or
        // a finished job wakes it: an idle pool costs no wake-ups, and a
        // request waiting for room loses no time.
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // What came while the last pass ran is taken at once.
            const auto woken = [this] { return !tasks_.empty() || completions_; };
            if (const uint64_t next = timers.NextRunAt()) {
                const uint64_t now = GetMicroseconds();
                if (next > now) wake_.wait_for(lock, std::chrono::microseconds(next - now), woken);
            } else {
                wake_.wait(lock, woken);
            }
            completions_ = false;
            taken.swap(tasks_);
        }
        for (std::function<void()>& task : taken) task();
        timers.RunDue();
        if (std::shared_ptr<WorkerPool> pool = workers.lock())
            pool->ProcessCompleted(completion_queue_.load());
    }
    if (std::shared_ptr<WorkerPool> pool = workers.lock())
        pool->UnregisterCompletionQueue(completion_queue_.load());
    // Not with the stop task: tasks after it in the same pass still run.
    ended_.store(true);
}

// ---- HttpPoolKey ----------------------------------------------------------------------

HttpPoolKey HttpPoolKey::For(const ParsedUrl& url, const std::string& ca_file) {
    HttpPoolKey key;
    // What the connection itself connects with: the TLS flag, not the
    // scheme's spelling.
    key.https = url.https;
    key.host = url.host;
    key.port = url.port;
    if (url.https) key.ca_file = ca_file;
    return key;
}

std::string HttpPoolKey::Describe() const {
    return std::string(https ? "https://" : "http://") + host + ":" + std::to_string(port);
}

// ---- HttpConnectionPool ------------------------------------------------------------------

HttpConnectionPool::HttpConnectionPool(std::shared_ptr<RunContext> context,
                                       std::function<bool()> is_quitting)
    : context_(std::move(context)),
      is_quitting_(std::move(is_quitting)),
      connections_(std::make_shared<ConnectionPool>()) {
    connections_->Enable(true);
    thread_ = std::make_unique<HttpMessageThread>(context_);
    config_ = std::make_shared<DataPipeThreadConfig>();
    HttpMessageThread* thread = thread_.get();
    config_->AddTimer = [thread](std::shared_ptr<ThreadTimer> timer) {
        thread->timers.Add(std::move(timer));
    };
    config_->GetCompletionQueue = [thread] {
        return static_cast<int32_t>(thread->completion_queue());
    };
    config_->Post = [thread](std::function<void()> task) {
        if (!thread->IsRunning()) return false;
        thread->Post(std::move(task));
        return true;
    };
    // A connection's stop waits for its tasks, or for this: once the loop
    // has ended none of them runs any more.
    config_->IsRunning = [thread] { return !thread->HasEnded(); };
}

HttpConnectionPool::~HttpConnectionPool() {
    // Requests in flight are dropped: their callbacks never run.
    thread_->Post([this] {
        for (const auto& connection : active_) connection->CloseConnection();
        for (const IdleEntry& entry : idle_) entry.connection->CloseConnection();
        active_.clear();
        idle_.clear();
    });
    thread_->Stop();
    HARD_ASSERT(active_.empty() && idle_.empty());
    connections_->StopCleanupThread();
    pending_.clear();
    thread_.reset();
}

bool HttpConnectionPool::Quitting() const {
    return is_quitting_ && is_quitting_();
}

int64_t HttpConnectionPool::InFlightLimit() const {
    const int64_t size =
        context_ && context_->settings ? context_->settings->Get<int>(TS_disk_worker_pool_size) : 1;
    // A size of 0 or below would send nothing, ever.
    return 2 * std::max<int64_t>(size, 1);
}

bool HttpConnectionPool::HasCapacity() const {
    return static_cast<int64_t>(active_.size()) < InFlightLimit();
}

HttpPoolKey HttpConnectionPool::KeyFor(const HttpRequest& request) const {
    // Read afresh, as the connection does when it connects: after a change a
    // connection checked against the old authorities is not reused.
    const std::string ca_file = context_ && context_->settings
                                    ? context_->settings->Get<std::string>(TS_net_http_ca_file)
                                    : std::string();
    return HttpPoolKey::For(request.url, ca_file);
}

std::shared_ptr<HttpClientPipe> HttpConnectionPool::GetConnection(const HttpPoolKey& key) {
    std::shared_ptr<HttpClientPipe> found;
    for (auto it = idle_.begin(); it != idle_.end();) {
        if (!it->connection->IsReusable()) {
            it = idle_.erase(it);
            continue;
        }
        if (it->key == key) {
            found = std::move(it->connection);
            idle_.erase(it);
            break;
        }
        ++it;
    }
    const size_t total = idle_.size() + active_.size() + 1;
    if (found) {
        DebugLog(kPoolLogCategory, "HTTP_pool: reusing conn %p for %S, total %z",
                 static_cast<void*>(found.get()), key.Describe().c_str(), total);
        return found;
    }
    found = connections_->MakeConnectionInt(new HttpClientPipe(context_, config_, true));
    DebugLog(kPoolLogCategory, "HTTP_pool: created new conn %p for %S, total %z",
             static_cast<void*>(found.get()), key.Describe().c_str(), total);
    return found;
}

std::shared_ptr<HttpClientPipe> HttpConnectionPool::RemoveActive(HttpClientPipe* connection) {
    auto it = std::find_if(active_.begin(), active_.end(),
                           [connection](const auto& held) { return held.get() == connection; });
    HARD_ASSERT(it != active_.end());
    std::shared_ptr<HttpClientPipe> held = std::move(*it);
    active_.erase(it);
    return held;
}

void HttpConnectionPool::Release(const HttpPoolKey& key,
                                 std::shared_ptr<HttpClientPipe> connection) {
    if (connection->IsReusable()) idle_.push_back(IdleEntry{key, std::move(connection)});
}

void HttpConnectionPool::SendRequestInternal(HttpRequest request, ResponseCallback callback) {
    if (Quitting()) {
        callback(HttpClientResponse(SE_SHUTTING_DOWN));
        return;
    }
    if (suspended_) {
        callback(HttpClientResponse(SE_NET_RESTART));
        return;
    }
    if (!HasCapacity()) {
        pending_.push_back(PendingRequest{std::move(request), std::move(callback)});
        return;
    }
    const HttpPoolKey key = KeyFor(request);
    std::shared_ptr<HttpClientPipe> connection = GetConnection(key);
    active_.push_back(connection);
    connection->Send(std::move(request),
                     [this, key, callback = std::move(callback)](HttpClientPipe* done) {
                         std::shared_ptr<HttpClientPipe> held = RemoveActive(done);
                         Release(key, held);
                         callback(std::move(done->response));
                         StartPending();
                     });
}

void HttpConnectionPool::StartPending() {
    // One per completion or resumption, while the limit allows.
    if (pending_.empty() || !HasCapacity()) return;
    PendingRequest next = std::move(pending_.front());
    pending_.pop_front();
    SendRequestInternal(std::move(next.request), std::move(next.callback));
}

void HttpConnectionPool::SendRequest(HttpRequest request, ResponseCallback callback,
                                     bool post_to_thread) {
    if (!post_to_thread) {
        SendRequestInternal(std::move(request), std::move(callback));
        return;
    }
    auto shared_request = std::make_shared<HttpRequest>(std::move(request));
    thread_->Post([this, shared_request, callback = std::move(callback)]() mutable {
        SendRequestInternal(std::move(*shared_request), std::move(callback));
    });
}

HttpClientResponse HttpConnectionPool::SendRequest(HttpRequest request) {
    return SendRequest(std::move(request), nullptr);
}

HttpClientResponse HttpConnectionPool::SendRequest(HttpRequest request,
                                                   const std::function<bool()>& cancelled) {
    if (Quitting()) return HttpClientResponse(SE_SHUTTING_DOWN);
    // Shared with the pool's thread: a caller that gives up returns only
    // once its exchange is answered, but the answer may come from an abort.
    auto promise = std::make_shared<std::promise<HttpClientResponse>>();
    std::future<HttpClientResponse> answer = promise->get_future();
    // The exchange's connection while it is in flight; touched on the
    // pool's thread only.
    auto sending = std::make_shared<std::weak_ptr<HttpClientPipe>>();
    auto shared_request = std::make_shared<HttpRequest>(std::move(request));
    thread_->Post([this, promise, sending, shared_request] {
        if (suspended_) {
            promise->set_value(HttpClientResponse(SE_NET_RESTART));
            return;
        }
        const HttpPoolKey key = KeyFor(*shared_request);
        std::shared_ptr<HttpClientPipe> connection = GetConnection(key);
        active_.push_back(connection);
        *sending = connection;
        connection->Send(std::move(*shared_request),
                         [this, promise, sending, key](HttpClientPipe* done) {
                             // An answered exchange's connection may be idle
                             // for the next one: no abort reaches it.
                             sending->reset();
                             std::shared_ptr<HttpClientPipe> held = RemoveActive(done);
                             Release(key, held);
                             promise->set_value(std::move(done->response));
                         });
    });
    if (cancelled) {
        while (answer.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
            if (!cancelled()) continue;
            // Posted after the send: the thread runs its tasks in order, so
            // the exchange is started (or answered) by then.
            thread_->Post([sending] {
                if (std::shared_ptr<HttpClientPipe> connection = sending->lock())
                    connection->Abort(SE_SHUTTING_DOWN);
            });
            break;
        }
    }
    return answer.get();
}

void HttpConnectionPool::SuspendForNetworkRestart() {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    thread_->Post([this, &done] { SuspendOnThread(&done); });
    finished.wait();
}

void HttpConnectionPool::SuspendOnThread(std::promise<void>* done) {
    suspended_ = true;
    // Each abort answers its request at once and takes it off the list.
    std::vector<std::shared_ptr<HttpClientPipe>> in_flight(active_.begin(), active_.end());
    for (const auto& connection : in_flight) connection->Abort(SE_NET_RESTART);
    HARD_ASSERT(active_.empty());
    for (const IdleEntry& entry : idle_) entry.connection->CloseConnection();
    idle_.clear();
    WaitCleanup(this, done);
}

void HttpConnectionPool::WaitCleanup(HttpConnectionPool* pool, std::promise<void>* done) {
    pool->thread_->Post([pool, done] {
        if (pool->connections_->CheckReleased()) {
            done->set_value();
            return;
        }
        // The cleanup thread is still ending connections.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        WaitCleanup(pool, done);
    });
}

void HttpConnectionPool::Resume() {
    thread_->Post([this] {
        suspended_ = false;
        // Requests queued before the suspension start again.
        while (!pending_.empty() && HasCapacity()) StartPending();
    });
}
