#include "sync/net/dns_resolver.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sync/util/strfmt.h"
#include "tests/net/network_test_support.h"
#include "tests/support/gates.h"
#include "tests/support/soft_assert.h"

namespace {

using namespace std::chrono_literals;

SockAddr Addr(const char* text) {
    bool ok = false;
    SockAddr address = SockAddr::Parse(text, &ok);
    EXPECT_TRUE(ok) << text;
    return address;
}

std::vector<std::string> Texts(const std::set<SockAddr>& results) {
    std::vector<std::string> texts;
    for (const SockAddr& address : results) texts.push_back(Strfmt_String("%A", &address));
    return texts;
}

// The ids of the process's threads, as the kernel lists them.
std::set<std::string> ThreadIds() {
    std::set<std::string> ids;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return ids;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ids.insert(entry->d_name);
    }
    closedir(dir);
    return ids;
}

// A completion queue that the test thread drains, standing in for the
// thread that owns the callers' data.
class DnsResolverTest : public ::testing::Test {
protected:
    void SetUp() override {
        resolver_ = std::make_unique<DnsResolver>();
        queue_ = resolver_->RegisterCompletionQueue([this] {
            std::lock_guard<std::mutex> hold(mutex_);
            ++wakes_;
            woken_.notify_all();
        });
        resolver_->SetCompletionQueue(static_cast<int32_t>(queue_));
    }

    // Drains the queue until `done` holds; false after the time limit.
    bool DrainUntil(const std::function<bool()>& done) {
        const auto limit = std::chrono::steady_clock::now() + 30s;
        while (!done()) {
            {
                std::unique_lock<std::mutex> hold(mutex_);
                woken_.wait_until(hold, limit, [this] { return wakes_ > 0; });
                if (wakes_ == 0) return done();
                wakes_ = 0;
            }
            resolver_->ProcessCompleted(queue_);
        }
        return true;
    }

    std::unique_ptr<DnsResolver> resolver_;
    uint32_t queue_ = 0;
    std::mutex mutex_;
    std::condition_variable woken_;
    int wakes_ = 0;
};

TEST_F(DnsResolverTest, LocalhostResolvesOffTheCallingThreadAndCompletesOnTheDrainingOne) {
    const std::thread::id test_thread = std::this_thread::get_id();
    std::thread::id completed_on;
    int calls = 0;
    auto request =
        std::make_shared<DnsRequest>(net_test::LoopbackName(), 8080, [&](DnsRequest& done) {
            completed_on = std::this_thread::get_id();
            ++calls;
            EXPECT_EQ(done.error, 0);
        });
    ASSERT_TRUE(resolver_->Resolve(request));
    ASSERT_TRUE(DrainUntil([&] { return calls > 0; }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(completed_on, test_thread);
    ASSERT_FALSE(request->results.empty());
    // The first result is what a connect by name uses: an IPv4 loopback
    // address whenever there is one.
    EXPECT_EQ(*request->results.begin(), Addr("127.0.0.1:8080"));
    for (const SockAddr& address : request->results) {
        EXPECT_TRUE(address.IsLoopback()) << Strfmt_String("%A", &address);
        EXPECT_EQ(address.port, 8080);
    }
    EXPECT_LT(request->elapsed, 30000u);
}

TEST_F(DnsResolverTest, AddressesOfABatchAreSortedAndCollapsed) {
    int calls = 0;
    auto batch = std::make_shared<BatchDnsRequest>(
        std::vector<std::string>{"10.0.0.2:80", "[2001:db8::1]:443", "10.0.0.1:80", "10.0.0.2:80"},
        [&](BatchDnsRequest&) { ++calls; });
    ASSERT_TRUE(resolver_->Resolve(batch));
    ASSERT_TRUE(DrainUntil([&] { return calls > 0; }));
    EXPECT_EQ(batch->error, 0);
    EXPECT_EQ(Texts(batch->results),
              (std::vector<std::string>{"10.0.0.1:80", "10.0.0.2:80", "[2001:db8::1]:443"}));
}

TEST_F(DnsResolverTest, ANameThatDoesNotResolveFailsWithACode) {
    int calls = 0;
    auto request =
        std::make_shared<DnsRequest>("no-such-host.invalid", 80, [&](DnsRequest&) { ++calls; });
    ASSERT_TRUE(resolver_->Resolve(request));
    ASSERT_TRUE(DrainUntil([&] { return calls > 0; }));
    EXPECT_NE(request->error, 0);
    EXPECT_TRUE(request->results.empty());
    EXPECT_FALSE(Strfmt_String("%s", strerror(request->error)).empty());

    // In a batch the first failure is kept and the later names still count.
    auto batch = std::make_shared<BatchDnsRequest>(
        std::vector<std::string>{"no-such-host.invalid:80", "10.0.0.1:443"},
        [&](BatchDnsRequest&) { ++calls; });
    ASSERT_TRUE(resolver_->Resolve(batch));
    ASSERT_TRUE(DrainUntil([&] { return calls > 1; }));
    EXPECT_NE(batch->error, 0);
    EXPECT_EQ(Texts(batch->results), std::vector<std::string>{"10.0.0.1:443"});
}

TEST_F(DnsResolverTest, ACancelledRequestIsNeitherLookedUpNorCalledBack) {
    // The first request holds the worker until the second is cancelled.
    gates::Gate gate;
    int calls = 0;
    struct Blocking : DnsRequest {
        Blocking(gates::Gate* g, Callback done)
            : DnsRequest("10.0.0.1", 1, std::move(done)), gate(g) {}
        void Resolve() override {
            EXPECT_TRUE(gate->Wait());
            DnsRequest::Resolve();
        }
        gates::Gate* gate;
    };
    auto first = std::make_shared<Blocking>(&gate, [&](DnsRequest&) { ++calls; });
    auto waiting = std::make_shared<DnsRequest>("10.0.0.2", 2, [&](DnsRequest&) { ++calls; });
    ASSERT_TRUE(resolver_->Resolve(first));
    ASSERT_TRUE(resolver_->Resolve(waiting));
    waiting->cancelled.exchange(true);
    gate.Open();
    ASSERT_TRUE(DrainUntil([&] { return calls > 0; }));
    // One more round trip shows the cancelled one has passed the worker.
    auto last = std::make_shared<DnsRequest>("10.0.0.3", 3, [&](DnsRequest&) { ++calls; });
    ASSERT_TRUE(resolver_->Resolve(last));
    ASSERT_TRUE(DrainUntil([&] { return calls > 1; }));
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(waiting->results.empty());
    EXPECT_EQ(waiting->elapsed, 0u);

    // Cancelled after the look-up, before completion: no call back either.
    auto looked_up = std::make_shared<DnsRequest>("10.0.0.4", 4, [&](DnsRequest&) { ++calls; });
    ASSERT_TRUE(resolver_->Resolve(looked_up));
    auto marker = std::make_shared<DnsRequest>("10.0.0.5", 5, [&](DnsRequest&) { ++calls; });
    ASSERT_TRUE(resolver_->Resolve(marker));
    // Both have run once the marker's wake arrives; cancel before draining.
    {
        std::unique_lock<std::mutex> hold(mutex_);
        ASSERT_TRUE(woken_.wait_for(hold, 30s, [&] { return wakes_ >= 2; }));
    }
    looked_up->cancelled.exchange(true);
    ASSERT_TRUE(DrainUntil([&] { return calls > 2; }));
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(looked_up->results.size(), 1u);
}

TEST_F(DnsResolverTest, WithoutAQueueOrAfterStopNothingIsQueued) {
    DnsResolver fresh;
    auto request = std::make_shared<DnsRequest>("10.0.0.1", 1, [](DnsRequest&) { FAIL(); });
    {
        ExpectSoftAssert no_queue("sync/net/dns_resolver.cc");
        EXPECT_FALSE(fresh.Resolve(request));
    }
    resolver_->Stop();
    {
        ExpectSoftAssert stopped("sync/net/dns_resolver.cc");
        EXPECT_FALSE(resolver_->Resolve(request));
    }
}

TEST_F(DnsResolverTest, TheWorkerThreadEndsWithTheResolver) {
    resolver_.reset();
    // Threads of earlier tests may still be leaving the kernel's list; only
    // the one the resolver starts is new.
    const std::set<std::string> before = ThreadIds();
    std::vector<std::string> started;
    {
        DnsResolver resolver;
        for (const std::string& id : ThreadIds())
            if (before.count(id) == 0) started.push_back(id);
        ASSERT_EQ(started.size(), 1u);
        const uint32_t queue = resolver.RegisterCompletionQueue([] {});
        // A request still queued when the resolver goes is dropped unanswered.
        auto request = std::make_shared<DnsRequest>("localhost", 1, [](DnsRequest&) { FAIL(); });
        EXPECT_TRUE(resolver.Resolve(request, static_cast<int32_t>(queue)));
    }
    // Joined, the thread leaves the kernel's list once the kernel has reaped
    // it, a moment later.
    const std::string task = "/proc/self/task/" + started.front();
    EXPECT_TRUE(gates::WaitUntil([&] { return access(task.c_str(), F_OK) != 0; }));
}

}  // namespace
