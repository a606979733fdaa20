// Runs the request objects of a cloud store against its service: asks the
// request for a signed HttpRequest, sends it through the core's HTTP
// connection pool, hands the reply back, and sends again after a growing
// pause (1, 2, 4, 8 s, then 16 s) while the service fails in a way that may
// pass (a transport error other than shutting down, 5xx, 400, 408, 423,
// 429). The outcome, success or the last failure, is always in the request's
// own response; the connection never reports an error of its own.
//
// Two ways: Request blocks the calling thread (at most 10 attempts; a
// request that asks for its next page is sent again at once within one
// attempt); RequestAsync returns a future at once and runs the request on
// the pool's thread, its pauses as timers there (at most 11 sends).
//
// Each cloud object makes its own connection from the credentials of its
// location; what connections share is the pool. A connection keeps the pool
// alive, so the pool's thread runs as long as it does; when a connection goes
// while requests it started are still pending (the caller gave up, the core
// is stopping), each of them is finished with the transport error of a
// stopping client, so that no future is left waiting for ever. Once the
// core's CloudRequestStop is stopped, nothing more is sent or retried, a
// pause ends at once and a blocking exchange in flight is given up.
//
// Threads: Request on any thread but the pool's; RequestAsync on any thread.
// The request objects of the asynchronous way are touched only on the pool's
// thread until their future is ready.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <utility>

#include "sync/cloud/cloud_request_stop.h"
#include "sync/cloud/cloud_retry_pauses.h"
#include "sync/core/http/http_client.h"
#include "sync/http/http_connection_pool.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/sync_error.h"
#include "sync/util/posix/util_posix.h"
#include "sync/util/thread_timer.h"

template <typename RequestBase, typename Credentials>
class CloudConnection
    : public std::enable_shared_from_this<CloudConnection<RequestBase, Credentials>> {
public:
    static constexpr int32_t kMaxAttempts = 10;
    static constexpr int32_t kMaxAsyncSends = kMaxAttempts + 1;

    // A null pool (the core has torn it down) answers every request with the
    // transport error of a stopping client, without sending; so does a
    // stopped `stop` (null: never stopped).
    CloudConnection(Credentials credentials, std::shared_ptr<HttpConnectionPool> pool,
                    CloudRetryPauses pauses = CloudRetryPauses(),
                    std::shared_ptr<CloudRequestStop> stop = nullptr)
        : credentials_(std::move(credentials)),
          pool_(std::move(pool)),
          pauses_(std::move(pauses)),
          stop_(std::move(stop)) {}

    ~CloudConnection() { FailPendingJobs(); }

    CloudConnection(const CloudConnection&) = delete;
    CloudConnection& operator=(const CloudConnection&) = delete;

    // The pause after the attempt of that 0-based index, in milliseconds.
    static uint32_t GetRetryIntervalMS(int32_t attempt) {
        constexpr uint32_t maxInterval = 16000;
        constexpr uint32_t initialInterval = 1000;
        // Past 4 the shift only grows; past 31 it would be undefined.
        if (attempt >= 5) return maxInterval;
        return std::min(maxInterval, initialInterval << static_cast<uint32_t>(attempt));
    }

    // Runs the request to its end on this thread and hands it back.
    std::shared_ptr<RequestBase> Request(std::shared_ptr<RequestBase> request) {
        for (int32_t attempt = 0; attempt < kMaxAttempts; ++attempt) {
            if (attempt != 0) request->Reset();
            HttpClientResponse reply;
            do {
                reply = Send(request->MakeHttpRequest(credentials_));
            } while (!request->ParseResponse(reply));
            if (!Retryable(reply) || attempt + 1 == kMaxAttempts) break;
            DebugLog(LOG_NET, "CC[%p]: request failed, code = %d, error = %d, retrying (%d)",
                     static_cast<void*>(this), reply.status, reply.error, attempt);
            // Stopped meanwhile: the last failure is the outcome.
            if (!Pause(GetRetryIntervalMS(attempt))) break;
        }
        return request;
    }

    // Starts the request on the pool's thread; the future gives it back once
    // it is finished.
    template <typename T>
    std::future<std::shared_ptr<T>> RequestAsync(std::shared_ptr<T> request) {
        auto job = std::make_shared<Job<T>>();
        job->request = std::move(request);
        std::future<std::shared_ptr<T>> result = job->promise.get_future();
        if (!pool_) {
            job->Fail(SE_SHUTTING_DOWN);
            return result;
        }
        async_used_.store(true);
        std::weak_ptr<Job<T>> weak = job;
        job->timer = std::make_shared<ThreadTimer>(0, 0);
        job->timer->callback = [this, weak] {
            if (std::shared_ptr<Job<T>> held = weak.lock()) SendStep(held);
        };
        HttpMessageThread* thread = &pool_->thread();
        // Runs on the pool's thread, where the thread is alive; the list
        // outlives the connection.
        thread->Post([jobs = jobs_, job, thread] {
            if (jobs->closed) {
                job->Fail(SE_SHUTTING_DOWN);
                return;
            }
            jobs->pending.push_back(job);
            thread->timers.Add(job->timer);
        });
        return result;
    }

    const Credentials& GetCredentials() const { return credentials_; }

private:
    // What the pool's thread holds of an asynchronous request.
    struct JobBase {
        virtual ~JobBase() = default;
        // Finishes the request with a reply that carries only the error.
        virtual void Fail(int32_t error) = 0;
        bool finished = false;
    };

    template <typename T>
    struct Job : JobBase {
        void Fail(int32_t error) override {
            if (this->finished) return;
            HttpClientResponse reply(error);
            reply.error_text = "the HTTP client stopped";
            request->ParseResponse(reply);
            Finish();
        }
        void Finish() {
            this->finished = true;
            timer.reset();
            promise.set_value(request);
        }

        std::promise<std::shared_ptr<T>> promise;
        std::shared_ptr<ThreadTimer> timer;
        std::shared_ptr<T> request;
        int32_t sends = 0;
    };

    static bool Retryable(const HttpClientResponse& reply) {
        return reply.IsError() && reply.IsRetryable();
    }

    bool Stopped() const { return stop_ && stop_->IsStopped(); }

    // False once stopped (at once, whatever is left of the pause).
    bool Pause(uint32_t ms) {
        if (pauses_.sleep) {
            pauses_.sleep(ms);
            return !Stopped();
        }
        if (stop_) return stop_->Pause(ms);
        SleepMs(ms);
        return true;
    }

    HttpClientResponse Send(HttpRequest http) {
        if (!pool_ || Stopped()) {
            HttpClientResponse stopped(SE_SHUTTING_DOWN);
            stopped.error_text = "the HTTP client stopped";
            return stopped;
        }
        if (!stop_) return pool_->SendRequest(std::move(http));
        return pool_->SendRequest(std::move(http), [stop = stop_] { return stop->IsStopped(); });
    }

    // On the pool's thread.
    template <typename T>
    void SendStep(const std::shared_ptr<Job<T>>& job) {
        if (job->finished) return;
        if (Stopped()) {
            job->Fail(SE_SHUTTING_DOWN);
            Forget(job.get());
            return;
        }
        if (!pool_->HasCapacity()) {
            // Tried again at the thread's next pass; not an attempt.
            job->timer->SetDelay(0);
            return;
        }
        if (job->sends != 0) job->request->Reset();
        ++job->sends;
        pool_->SendRequest(
            job->request->MakeHttpRequest(credentials_),
            [this, job](HttpClientResponse&& reply) { CompletionStep(job, reply); }, false);
    }

    // On the pool's thread, with the reply of one send.
    template <typename T>
    void CompletionStep(const std::shared_ptr<Job<T>>& job, HttpClientResponse& reply) {
        if (job->finished) return;
        if (Retryable(reply) && job->sends < kMaxAsyncSends && !Stopped()) {
            DebugLog(LOG_NET, "CC[%p]: request failed, code = %d, error = %d, retrying (%d)",
                     static_cast<void*>(this), reply.status, reply.error, job->sends);
            job->timer->SetDelay(pauses_.timer_delay_us(GetRetryIntervalMS(job->sends - 1)));
            return;
        }
        // The asynchronous way has no next page within an attempt.
        const bool finished = job->request->ParseResponse(reply);
        HARD_ASSERT(finished);
        job->Finish();
        Forget(job.get());
    }

    void Forget(const JobBase* job) {
        std::list<std::shared_ptr<JobBase>>& pending = jobs_->pending;
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            if (it->get() == job) {
                pending.erase(it);
                return;
            }
        }
    }

    // Every request still pending ends with the transport error, on the
    // pool's thread so that no step of theirs runs meanwhile.
    void FailPendingJobs() {
        if (!async_used_.load() || !pool_) return;
        HttpMessageThread& thread = pool_->thread();
        auto fail_all = [jobs = jobs_] {
            jobs->closed = true;
            std::list<std::shared_ptr<JobBase>> pending;
            pending.swap(jobs->pending);
            for (const std::shared_ptr<JobBase>& job : pending) job->Fail(SE_SHUTTING_DOWN);
        };
        if (thread.OnThread() || !thread.IsRunning()) {
            fail_all();
            return;
        }
        std::promise<void> done;
        thread.Post([&] {
            fail_all();
            done.set_value();
        });
        done.get_future().wait();
    }

    const Credentials credentials_;
    const std::shared_ptr<HttpConnectionPool> pool_;
    const CloudRetryPauses pauses_;
    const std::shared_ptr<CloudRequestStop> stop_;
    std::atomic<bool> async_used_{false};
    // The requests started and not finished; only touched on the pool's
    // thread. Closed once the connection is going: a request still on its
    // way there then ends at once.
    struct JobList {
        std::list<std::shared_ptr<JobBase>> pending;
        bool closed = false;
    };
    const std::shared_ptr<JobList> jobs_ = std::make_shared<JobList>();
};
