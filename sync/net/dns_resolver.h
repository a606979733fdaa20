// The asynchronous name resolver. A caller makes a request (one host and
// port, or a batch of host texts) with a callback, keeps a shared reference
// and hands it to the run context's resolver; the look-up (getaddrinfo) runs
// on the resolver's one worker thread and the callback runs later on the
// thread that drains the completion queue the caller named. Address text that
// is already numeric never comes here: callers try SockAddr::Parse first.
//
// Threads: Resolve and Stop from any thread. A request's Resolve runs on the
// worker, one request at a time; Complete and the callback on the draining
// thread. While a request is queued, only `cancelled` is written by another
// thread; `results`, `error` and `elapsed` are written on the worker and read
// after completion.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sync/core/work/work_completer.h"
#include "sync/core/work/worker.h"
#include "sync/util/net/sock_addr.h"
// SplitHostPort, which batch requests read their texts with.
#include "sync/util/util_helpers.h"

class BaseDnsRequest {
public:
    BaseDnsRequest() = default;
    BaseDnsRequest(const BaseDnsRequest&) = delete;
    BaseDnsRequest& operator=(const BaseDnsRequest&) = delete;
    virtual ~BaseDnsRequest() = default;

    // On the draining thread, once, after Resolve.
    virtual void Complete() = 0;
    // On the worker thread, once.
    virtual void Resolve() = 0;

    // Set by the owner (an exchange to true) when it no longer wants the
    // answer.
    std::atomic<bool> cancelled{false};
    // Every address found, IPv4 before IPv6, each once.
    std::set<SockAddr> results;
    // Milliseconds the resolution took; the start tick while it runs.
    uint64_t elapsed = 0;
    // 0, or the errno the failed look-up left (1 when that was 0). Callers
    // treat any other value as failure and do not interpret it.
    int32_t error = 0;

protected:
    // Looks `host` up with `port` as the service and adds every address to
    // `results`; returns 0 or the failure code.
    int32_t Lookup(const std::string& host, uint16_t port);
};

class DnsRequest : public BaseDnsRequest {
public:
    using Callback = std::function<void(DnsRequest&)>;

    DnsRequest(std::string host_name, uint16_t port_number, Callback done);

    // Neither looks up nor calls back once cancelled.
    void Complete() override;
    void Resolve() override;

    std::string host;
    uint16_t port = 0;
    Callback callback;
};

class BatchDnsRequest : public BaseDnsRequest {
public:
    using Callback = std::function<void(BatchDnsRequest&)>;

    // Each text a host name or a bracketed IPv6 address, either with an
    // optional ":port".
    BatchDnsRequest(std::vector<std::string> host_texts, Callback done);

    // Calls back whether or not cancelled.
    void Complete() override;
    // Resolves the texts in order into the one result set, stopping when
    // cancelled; the first failure's code is kept and the rest still tried.
    void Resolve() override;

    std::vector<std::string> hosts;
    Callback callback;
};

// One request's trip to the worker and back.
class ResolveJob : public Worker::Job {
public:
    explicit ResolveJob(std::shared_ptr<BaseDnsRequest> request);

    bool Run() override;
    void Complete() override;

private:
    std::shared_ptr<BaseDnsRequest> request_;
};

class DnsResolver : public WorkCompleter {
public:
    // Creates and starts the worker.
    DnsResolver();
    // Stops the worker (see Stop) before the queues go.
    ~DnsResolver() override;

    // Queues the request; its completion runs on queue `completion_queue`,
    // -1 naming the default queue. False, with nothing queued, when there is
    // no such queue yet or the resolver has stopped: the callback will not
    // run.
    bool Resolve(std::shared_ptr<BaseDnsRequest> request, int32_t completion_queue = -1);
    // Ends the worker thread: waits for the look-up in progress and drops the
    // requests still queued, which never call back. Later Resolve calls are
    // refused.
    void Stop();

    // The default queue, which the core message thread registers at start.
    void SetCompletionQueue(int32_t id) { completion_queue_.store(id); }
    int32_t GetCompletionQueue() const { return completion_queue_.load(); }

private:
    std::recursive_mutex mutex_;
    std::shared_ptr<Worker> worker_;  // null once stopped
    std::atomic<int32_t> completion_queue_{-1};
};
