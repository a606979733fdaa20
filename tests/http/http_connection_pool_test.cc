#include "sync/http/http_connection_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/util/net/parsed_url.h"
#include "tests/http/http_client_test_support.h"
#include "tests/net/network_test_support.h"

namespace {

TEST(HttpPoolKeyTest, OnlyTheSameServerCheckedTheSameWayIsOneKey) {
    struct Case {
        const char* first;
        const char* first_ca;
        const char* second;
        const char* second_ca;
        bool same;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080/a", "", "http://127.0.0.1:8080/b?x=1", "", true},
        {"http://127.0.0.1:8080/", "", "http://127.0.0.1:8081/", "", false},
        {"http://127.0.0.1:8080/", "", "http://127.0.0.1:1/", "", false},
        {"http://host.example/", "", "http://host.example:80/", "", true},
        {"https://host.example/", "", "https://host.example:443/", "", true},
        {"http://host.example:443/", "", "https://host.example/", "", false},
        {"http://host.example/", "", "https://host.example/", "", false},
        // Host names are read without regard to case.
        {"http://Host.example/", "", "http://host.example/", "", true},
        {"http://host.example/", "", "http://other.example/", "", false},
        // Credentials travel with each request, not with the connection.
        {"http://a:b@host.example/", "", "http://c:d@host.example/", "", true},
        {"https://host.example/", "/tmp/one.pem", "https://host.example/", "/tmp/two.pem", false},
        {"https://host.example/", "/tmp/one.pem", "https://host.example/", "/tmp/one.pem", true},
        {"http://host.example/", "/tmp/one.pem", "http://host.example/", "/tmp/two.pem", true},
    };
    for (const Case& c : cases) {
        const HttpPoolKey first = HttpPoolKey::For(ParsedUrl(c.first), c.first_ca);
        const HttpPoolKey second = HttpPoolKey::For(ParsedUrl(c.second), c.second_ca);
        EXPECT_EQ(first == second, c.same)
            << c.first << " [" << c.first_ca << "] / " << c.second << " [" << c.second_ca << "]";
    }
}

class HttpConnectionPoolTest : public HttpClientTest {
protected:
    void SetUp() override {
        if (!httptest::HaveProgram("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
        httptest::WriteFile(dir_.Path("www/small.txt"), "pooled");
    }
    void TearDown() override { pool_.reset(); }

    // Runs on the pool's thread and waits for it.
    void OnPool(const std::function<void()>& task) {
        std::promise<void> done;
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

TEST_F(HttpConnectionPoolTest, TwoServersOnOneHostEachGetOnlyTheirOwnRequests) {
    const std::string dir_a = dir_.Path("a");
    const std::string dir_b = dir_.Path("b");
    httptest::Run("mkdir -p " + dir_a + "/www " + dir_b + "/www");
    httptest::WriteFile(dir_a + "/www/small.txt", "from a");
    httptest::WriteFile(dir_b + "/www/small.txt", "from b");
    httptest::Nginx a(dir_a);
    httptest::Nginx b(dir_b);
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_NE(a.port(), b.port());
    // A then B then A again, each answer from the server the URL names, while
    // the other's connection sits idle.
    for (const auto& [server, expected] :
         std::vector<std::pair<const httptest::Nginx*, std::string>>{
             {&a, "from a"}, {&b, "from b"}, {&a, "from a"}, {&b, "from b"}}) {
        HttpRequest request(HTTP_GET, server->Url("/small.txt"));
        request.SetHeader("Authorization", "Bearer secret-for-" + expected);
        HttpClientResponse answer = pool_->SendRequest(std::move(request));
        EXPECT_EQ(answer.error, 0) << answer.error_text;
        EXPECT_EQ(Text(answer.body), expected);
    }
    // One kept connection per server, each reused.
    EXPECT_EQ(Idle(), 2u);
    // A port where nothing listens fails to connect; it is never answered by
    // a server kept idle on another port of the host.
    HttpRequest nowhere(HTTP_GET, "http://user:password@127.0.0.1:1/small.txt");
    HttpClientResponse refused = pool_->SendRequest(std::move(nowhere));
    EXPECT_NE(refused.error, 0);
    EXPECT_EQ(refused.status, 0);
    EXPECT_TRUE(refused.body.empty());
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
    auto called = std::make_shared<std::atomic<bool>>(false);
    pool_->SendRequest(
        HttpRequest(HTTP_GET, "http://127.0.0.1:" + std::to_string(silent.port()) + "/"),
        [called](HttpClientResponse&&) { called->store(true); }, true);
    ASSERT_TRUE(gates::WaitUntil([&] {
        size_t active = 0;
        OnPool([&] { active = pool_->ActiveCount(); });
        return active == 1;
    }));
    pool_.reset();
    EXPECT_FALSE(called->load());
}

// A blocking send whose caller gives up is aborted: it answers the shutting
// down error, its connection is not kept, and the pool goes on serving.
TEST_F(HttpConnectionPoolTest, ABlockingSendGivenUpIsAbortedAndItsConnectionNotKept) {
    httptest::OddServer silent("silent");
    ASSERT_NE(silent.port(), 0);
    std::atomic<bool> give_up{false};
    std::future<HttpClientResponse> answer = std::async(std::launch::async, [&] {
        return pool_->SendRequest(
            HttpRequest(HTTP_GET, "http://127.0.0.1:" + std::to_string(silent.port()) + "/"),
            [&] { return give_up.load(); });
    });
    ASSERT_TRUE(gates::WaitUntil([&] {
        size_t active = 0;
        OnPool([&] { active = pool_->ActiveCount(); });
        return active == 1;
    }));
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    give_up = true;
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const HttpClientResponse response = answer.get();
    EXPECT_EQ(response.error, SE_SHUTTING_DOWN);
    EXPECT_EQ(response.error_text, "aborted");
    size_t active = 1;
    OnPool([&] { active = pool_->ActiveCount(); });
    EXPECT_EQ(active, 0u);
    EXPECT_EQ(Idle(), 0u);

    // A send that is answered before its caller could give up keeps its
    // connection for the next one.
    httptest::Nginx nginx(dir_.path());
    ASSERT_TRUE(nginx.ok());
    const HttpClientResponse served =
        pool_->SendRequest(HttpRequest(HTTP_GET, nginx.Url("/small.txt")), [] { return false; });
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(Text(served.body), "pooled");
    EXPECT_EQ(Idle(), 1u);
}

}  // namespace
