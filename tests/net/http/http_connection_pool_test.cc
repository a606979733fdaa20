/*
 * Runs the HTTP connection pool against real local servers: nginx for requests that complete and a
 * silent server for requests that hang. The tests cover reuse of idle connections, queueing beyond
 * the limit, suspending and resuming, and shutdown. Requests are sent either from the test thread,
 * waiting for the response, or with a callback. Counters and callback results are looked at from
 * the pool's own thread through OnPool, which keeps those looks in order with the pool's work.
 */
#include "sync/net/http/http_connection_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/sync_error.h"
#include "sync/core/transfer_setting_id.h"
#include "tests/net/http/http_client_test_support.h"
#include "tests/net/network_test_support.h"

namespace {

class HttpConnectionPoolTest : public HttpClientTest {
protected:
    // Without nginx each test of this fixture is skipped, including those that would need only the
    // silent server.
    void SetUp() override {
        if (!httptest::HaveProgram("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
        httptest::WriteFile(dir_.Path("www/small.txt"), "pooled");
    }
    // The pool goes first, while the context and the members its callbacks refer to are still
    // there.
    void TearDown() override { pool_.reset(); }

    // Runs on the pool's thread and waits for it.
    void OnPool(const std::function<void()>& task) {
        std::promise<void> done;
        // Capturing by reference is sound because the function does not return until the posted
        // task has set the promise.
        pool_->thread().Post([&] {
            task();
            done.set_value();
        });
        done.get_future().wait();
    }
    size_t Idle() {
        size_t count = 0;
        OnPool([&] { count = pool_->IdleCount(); });
        return count;
    }

    // Declared before pool_, so it is destroyed after it; the pool's quit callback reads this
    // flag.
    std::atomic<bool> quitting_{false};
    std::shared_ptr<HttpConnectionPool> pool_ =
        std::make_shared<HttpConnectionPool>(context_, [this] { return quitting_.load(); });
};

TEST_F(HttpConnectionPoolTest, AKeptConnectionPerHostIsReusedForTheNextRequest) {
    httptest::Nginx nginx(dir_.path());
    ASSERT_TRUE(nginx.ok());
    HttpClientResponse first = pool_->SendRequest(HttpRequest(HTTP_GET, nginx.Url("/small.txt")));
    EXPECT_EQ(first.error, 0) << first.error_text;
    EXPECT_EQ(Text(first.body), "pooled");
    EXPECT_EQ(Idle(), 1u);
    HttpClientResponse second = pool_->SendRequest(HttpRequest(HTTP_GET, nginx.Url("/small.txt")));
    EXPECT_EQ(second.status, 200);
    // Reused, not added to.
    EXPECT_EQ(Idle(), 1u);
    // Another host name (the same server) is another key; a bare chroot has no
    // hosts file, and so no second name for the server.
    if (std::string(net_test::LoopbackName()) != "localhost") return;
    HttpClientResponse other = pool_->SendRequest(
        HttpRequest(HTTP_GET, "http://localhost:" + std::to_string(nginx.port()) + "/small.txt"));
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(Idle(), 2u);
}

TEST_F(HttpConnectionPoolTest, RequestsBeyondTheLimitQueueAndStartAsOthersComplete) {
    httptest::OddServer silent("silent");
    httptest::Nginx nginx(dir_.path());
    ASSERT_TRUE(nginx.ok());
    ASSERT_NE(silent.port(), 0);
    context_->settings->Set<int>(TS_disk_worker_pool_size, 0);  // floored: 2 in flight
    const std::string stuck = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
    // "<request>:<error>:<status>" in the order the answers came.
    std::vector<std::string> results;
    std::promise<void> last_done;
    auto record = [&results](const std::string& name, const HttpClientResponse& r) {
        results.push_back(name + ":" + std::to_string(r.error) + ":" + std::to_string(r.status));
    };
    // Sending all five from one task on the pool's thread lets the counts be checked before later
    // tasks there can change them: 2 active and 3 pending.
    OnPool([&] {
        for (const char* name : {"stuck1", "stuck2"}) {
            pool_->SendRequest(
                HttpRequest(HTTP_GET, stuck),
                [&, name](HttpClientResponse&& r) { record(name, r); }, false);
        }
        EXPECT_FALSE(pool_->HasCapacity());
        for (const char* name : {"queued1", "queued2", "queued3"}) {
            pool_->SendRequest(
                HttpRequest(HTTP_GET, nginx.Url("/small.txt")),
                [&, name](HttpClientResponse&& r) {
                    record(name, r);
                    // Only the last request sets the promise, since setting it a second time would
                    // throw.
                    if (std::string(name) == "queued3") last_done.set_value();
                },
                false);
        }
        EXPECT_EQ(pool_->PendingCount(), 3u);
        EXPECT_EQ(pool_->ActiveCount(), 2u);
    });
    // The suspension aborts both in flight; each completion starts one queued
    // request, which the suspended pool answers at once. The third stays
    // queued.
    pool_->SuspendForNetworkRestart();
    const std::string restart = std::to_string(SE_NET_RESTART);
    OnPool([&] {
        // The order shows the chain: stuck1 ends and lets queued1 start and fail, then stuck2 does
        // the same for queued2. Two completions free two places, so queued3 is the one left
        // pending.
        EXPECT_EQ(results, (std::vector<std::string>{
                               "stuck1:" + restart + ":0", "queued1:" + restart + ":0",
                               "stuck2:" + restart + ":0", "queued2:" + restart + ":0"}));
        EXPECT_EQ(pool_->ActiveCount(), 0u);
        EXPECT_EQ(pool_->IdleCount(), 0u);
        EXPECT_EQ(pool_->PendingCount(), 1u);
    });
    // While suspended new requests are answered at once.
    EXPECT_EQ(pool_->SendRequest(HttpRequest(HTTP_GET, nginx.Url("/small.txt"))).error,
              SE_NET_RESTART);
    // Resuming starts what is still queued.
    pool_->Resume();
    // The time limit turns a request that is not restarted into a failed test instead of a hang.
    ASSERT_EQ(last_done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    OnPool([&] { EXPECT_EQ(results.back(), "queued3:0:200"); });
}

TEST_F(HttpConnectionPoolTest, QuittingAnswersAtOnceAndDestructionDropsCallbacks) {
    quitting_ = true;
    EXPECT_EQ(pool_->SendRequest(HttpRequest(HTTP_GET, "http://127.0.0.1:1/")).error,
              SE_SHUTTING_DOWN);
    quitting_ = false;
    httptest::OddServer silent("silent");
    ASSERT_NE(silent.port(), 0);
    // Shared with the callback by value, so the flag stays valid whatever becomes of the callback
    // when the pool is destroyed.
    auto called = std::make_shared<std::atomic<bool>>(false);
    pool_->SendRequest(
        HttpRequest(HTTP_GET, "http://127.0.0.1:" + std::to_string(silent.port()) + "/"),
        [called](HttpClientResponse&&) { called->store(true); }, true);
    // The request has to be in flight before the pool is destroyed, or the test would not cover
    // dropping an active request's callback.
    ASSERT_TRUE(gates::WaitUntil([&] {
        size_t active = 0;
        OnPool([&] { active = pool_->ActiveCount(); });
        return active == 1;
    }));
    pool_.reset();
    EXPECT_FALSE(called->load());
}

}  // namespace
