// The HTTP client's per-host pool of reusable connections, for the cloud
// storage connectors: it sends requests over keep-alive HttpClientPipe
// connections kept per server (scheme, host and port, and for TLS the
// authorities the server was checked against) and does all of its work on
// one thread of
// its own (HttpMessageThread), so its lists need no lock. Requests in flight
// are limited to twice "disk_worker_pool_size" (at least 1 each); the next
// one queues. The core suspends the pool while it restarts networking.
//
// Threads: SendRequest (blocking) and SendRequest with postToThread from any
// thread but the pool's; SuspendForNetworkRestart and Resume from the core
// message thread; everything else on the pool's thread, where completion
// callbacks run. The last owner releases the pool on another thread than the
// pool's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sync/core/http/http_client.h"
#include "sync/util/thread_timer.h"

class ConnectionPool;
class HttpClientPipe;
struct DataPipeThreadConfig;
struct RunContext;

class HttpMessageThread {
public:
    explicit HttpMessageThread(std::shared_ptr<RunContext> context);
    ~HttpMessageThread();
    HttpMessageThread(const HttpMessageThread&) = delete;
    HttpMessageThread& operator=(const HttpMessageThread&) = delete;

    // Runs the task later on the thread, in posting order. Any thread.
    void Post(std::function<void()> task);
    // Ends the loop after the pass that runs its task, and joins it.
    void Stop();
    // Whether posted tasks may still run: false once the stop task ran.
    bool IsRunning() const { return running_.load(); }
    // True only once the last pass has ended: a thread that reads true sees
    // everything the thread's tasks did (the connection pool's cleanup then
    // deletes connection layers those tasks touched).
    bool HasEnded() const { return ended_.load(); }
    uint32_t completion_queue() const { return completion_queue_.load(); }
    bool OnThread() const { return std::this_thread::get_id() == thread_.get_id(); }

    // The thread's timers; only touched on the thread.
    ThreadTimerList timers{10000};

private:
    void ThreadLoop();

    std::shared_ptr<RunContext> context_;
    std::condition_variable wake_;
    std::atomic<bool> running_{true};
    std::atomic<bool> ended_{false};
    std::mutex mutex_;
    std::vector<std::function<void()>> tasks_;
    // A job of the thread's completion queue finished since the last pass;
    // guarded by mutex_.
    bool completions_ = false;
    std::atomic<uint32_t> completion_queue_{0};
    std::thread thread_;
};

// Which kept connections may carry a request: only one to the very server,
// over the same transport, checked the same way. A connection to another port
// of the host would hand that server the request and its credentials.
struct HttpPoolKey {
    bool https = false;
    std::string host;  // as the URL parser gives it (lower case)
    uint16_t port = 0;
    // The extra authorities file a TLS connection was verified with; empty
    // for plain HTTP.
    std::string ca_file;

    static HttpPoolKey For(const ParsedUrl& url, const std::string& ca_file);
    bool operator==(const HttpPoolKey&) const = default;
    // scheme://host:port, for the log.
    std::string Describe() const;
};

class HttpConnectionPool : public std::enable_shared_from_this<HttpConnectionPool> {
public:
    using ResponseCallback = std::function<void(HttpClientResponse&&)>;

    // `is_quitting` tells whether the application is quitting (then every
    // request is answered SE_SHUTTING_DOWN at once); unset: never.
    explicit HttpConnectionPool(std::shared_ptr<RunContext> context,
                                std::function<bool()> is_quitting = nullptr);
    ~HttpConnectionPool();
    HttpConnectionPool(const HttpConnectionPool&) = delete;
    HttpConnectionPool& operator=(const HttpConnectionPool&) = delete;

    // Whether another asynchronous request would be sent now. Pool's thread.
    bool HasCapacity() const;
    // Blocking: the response. Not on the pool's thread.
    HttpClientResponse SendRequest(HttpRequest request);
    // Blocking, given up once `cancelled` answers true (it is asked a few
    // times a second): the exchange in flight is aborted and answered
    // SE_SHUTTING_DOWN ("aborted"). Not on the pool's thread.
    HttpClientResponse SendRequest(HttpRequest request, const std::function<bool()>& cancelled);
    // The callback gets the response on the pool's thread. Without
    // post_to_thread the caller is on the pool's thread.
    void SendRequest(HttpRequest request, ResponseCallback callback, bool post_to_thread);
    // Aborts the requests in flight ("aborted", SE_NET_RESTART), closes the
    // idle connections and answers new requests SE_NET_RESTART until Resume;
    // returns once the closed connections are destroyed. Not on the pool's
    // thread.
    void SuspendForNetworkRestart();
    // Takes requests again and starts the queued ones.
    void Resume();

    HttpMessageThread& thread() { return *thread_; }
    // For tests: counts on the pool's thread.
    size_t IdleCount() const { return idle_.size(); }
    size_t ActiveCount() const { return active_.size(); }
    size_t PendingCount() const { return pending_.size(); }

private:
    struct IdleEntry {
        HttpPoolKey key;
        std::shared_ptr<HttpClientPipe> connection;
    };
    struct PendingRequest {
        HttpRequest request;
        ResponseCallback callback;
    };

    bool Quitting() const;
    int64_t InFlightLimit() const;
    void SendRequestInternal(HttpRequest request, ResponseCallback callback);
    HttpPoolKey KeyFor(const HttpRequest& request) const;
    std::shared_ptr<HttpClientPipe> GetConnection(const HttpPoolKey& key);
    std::shared_ptr<HttpClientPipe> RemoveActive(HttpClientPipe* connection);
    // Keeps a connection that can take another request.
    void Release(const HttpPoolKey& key, std::shared_ptr<HttpClientPipe> connection);
    void StartPending();
    void SuspendOnThread(std::promise<void>* done);
    static void WaitCleanup(HttpConnectionPool* pool, std::promise<void>* done);

    std::list<IdleEntry> idle_;
    std::list<std::shared_ptr<HttpClientPipe>> active_;
    std::list<PendingRequest> pending_;
    std::unique_ptr<HttpMessageThread> thread_;
    std::shared_ptr<DataPipeThreadConfig> config_;
    std::shared_ptr<RunContext> context_;
    std::function<bool()> is_quitting_;
    bool suspended_ = false;
    std::shared_ptr<ConnectionPool> connections_;
};
