/*
 * Turns host names into sets of socket addresses away from the caller's thread.
 * DnsResolver::Resolve wraps a request in a ResolveJob and queues it to a worker; the job's Run
 * does the blocking look-ups and its Complete lets the request call back. The request object
 * itself carries the addresses, the error and the time taken from one step to the next. Stop takes
 * the worker away, after which new requests are refused.
 */
#include "sync/net/dns_resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include "sync/logging/pnlog.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/util_helpers.h"

int32_t BaseDnsRequest::Lookup(const std::string& host, uint16_t port) {
    char service[8];
    snprintf(service, sizeof(service), "%u", static_cast<unsigned>(port));
    addrinfo hints{};
    hints.ai_flags = AI_ADDRCONFIG;
    hints.ai_family = AF_UNSPEC;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), service, &hints, &list) != 0) {
        // The code is whatever the system left behind; 0 must still fail.
        const int code = errno;
        return code != 0 ? code : 1;
    }
    SOFT_ASSERT(list != nullptr);
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_addr == nullptr) continue;
        // No socket type is asked for, so the list may repeat an address once per type; the set
        // keeps one.
        results.insert(SockAddr(entry->ai_addr));
    }
    freeaddrinfo(list);
    return 0;
}

DnsRequest::DnsRequest(std::string host_name, uint16_t port_number, Callback done)
    : host(std::move(host_name)), port(port_number), callback(std::move(done)) {}

void DnsRequest::Resolve() {
    if (cancelled.load()) return;
    elapsed = GetTickCount64();
    const int32_t code = Lookup(host, port);
    if (code != 0) error = code;
    elapsed = GetTickCount64() - elapsed;
}

void DnsRequest::Complete() {
    if (cancelled.load()) return;
    if (callback) callback(*this);
}

BatchDnsRequest::BatchDnsRequest(std::vector<std::string> host_texts, Callback done)
    : hosts(std::move(host_texts)), callback(std::move(done)) {}

void BatchDnsRequest::Resolve() {
    const uint64_t start = GetTickCount64();
    elapsed = start;
    for (const std::string& text : hosts) {
        if (cancelled.load()) return;
        const auto [host, port] = SplitHostPort(text);
        const int32_t code = Lookup(host, port);
        // A later failure leaves the first code in place: look-ups returning 0, 5 and 7 end with
        // error 5, beside the addresses the first one found.
        if (code != 0 && error == 0) error = code;
    }
    elapsed = GetTickCount64() - start;
}

void BatchDnsRequest::Complete() {
    if (callback) callback(*this);
}

ResolveJob::ResolveJob(std::shared_ptr<BaseDnsRequest> request) : request_(std::move(request)) {}

bool ResolveJob::Run() {
    request_->Resolve();
    return true;
}

void ResolveJob::Complete() {
    request_->Complete();
}

DnsResolver::DnsResolver() : worker_(std::make_shared<Worker>(this)) {
    // Started here and not in the initializer list, because completion_queue_ is constructed after
    // worker_ and exists only by now.
    worker_->Start();
}

DnsResolver::~DnsResolver() {
    Stop();
}

bool DnsResolver::Resolve(std::shared_ptr<BaseDnsRequest> request, int32_t completion_queue) {
    if (completion_queue == -1) completion_queue = completion_queue_.load();
    // Held until the job is queued, so that Stop cannot take the worker between the check and
    // QueueJob.
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    // The worker stops the process for a job without a queue; a caller that
    // came too early (or too late) is told instead.
    if (completion_queue == -1 || !worker_) {
        SOFT_ASSERT(false);
        return false;
    }
    auto job = std::make_unique<ResolveJob>(std::move(request));
    job->SetCompletionQueue(completion_queue);
    worker_->QueueJob(std::move(job), true);
    return true;
}

void DnsResolver::Stop() {
    std::shared_ptr<Worker> worker;
    {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        // The move leaves worker_ null, so a second Stop, such as the destructor's after an
        // explicit one, finds nothing to do.
        worker = std::move(worker_);
    }
    // Outside the lock: the look-up in progress may take a while, and
    // Resolve must not wait for it only to be refused.
    if (worker) worker->Stop();
}
