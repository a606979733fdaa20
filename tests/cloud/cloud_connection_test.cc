/*
 * Checks when a cloud connection repeats a request, how long it pauses in between and how it gives
 * up, with S3 requests standing for all kinds. A local fault server picks its behaviour from the
 * bucket name, and a pause log records the waits the connection asks for, so most tests compare
 * the requests received with the pauses taken. Both ways of sending are covered, the blocking one
 * and the one returning a future, which differ by one in their number of attempts. The later tests
 * end requests midway by shutting down, dropping the connection or stopping it, and expect the
 * shutdown error and no further sends.
 */
#include "sync/cloud/cloud_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "sync/cloud/s3/requests/s3_object_requests.h"
#include "sync/settings/sync_error.h"
#include "tests/cloud/cloud_test_support.h"
#include "tests/support/gates.h"

namespace {

using cloudtest::FaultServer;

// Ten attempts have nine pauses between them: doubling from one second, then held at sixteen.
const std::vector<uint32_t> kTenAttemptPauses = {1000,  2000,  4000,  8000, 16000,
                                                 16000, 16000, 16000, 16000};

// Owns the fault server; connections made here share the pool and the pause log of the base
// fixture.
class CloudConnectionTest : public CloudServerTest {
protected:
    // A port of 0 means the server did not start.
    void SetUp() override { ASSERT_NE(fault_.port(), 0) << "the fault server did not start"; }

    // Passing true for timers_wait serves the test that needs a retry still pending when its
    // connection is dropped.
    std::shared_ptr<S3Connection> Connect(const std::string& bucket, bool timers_wait = false) {
        return std::make_shared<S3Connection>(fault_.Bucket(bucket), pool_,
                                              pauses_.Pauses(timers_wait));
    }
    std::shared_ptr<S3GetObjectRequest> Get(const std::shared_ptr<S3Connection>& connection) {
        return std::static_pointer_cast<S3GetObjectRequest>(
            connection->Request(std::make_shared<S3GetObjectRequest>("key", 0, 0)));
    }

    // Its initializer uses the directory of the base fixture, which is constructed before this
    // member.
    FaultServer fault_{dir_.path()};
};

// Attempts count from 0: attempt 0 gives 1000 and attempt 4 reaches the ceiling of 16000. Attempt
// 40 shows that the doubling is capped and not merely computed, since 1000 doubled forty times
// does not fit in 32 bits.
TEST_F(CloudConnectionTest, PausesGrowFromOneToSixteenSeconds) {
    const uint32_t expected[] = {1000, 2000, 4000, 8000, 16000, 16000, 16000};
    for (int32_t attempt = 0; attempt < 7; ++attempt)
        EXPECT_EQ(S3Connection::GetRetryIntervalMS(attempt), expected[attempt]) << attempt;
    EXPECT_EQ(S3Connection::GetRetryIntervalMS(40), 16000u);
}

// No pause follows the last attempt: the tenth reply is handed to the caller as it came, with its
// status also serving as the error code.
TEST_F(CloudConnectionTest, AnUnavailableServiceIsAskedTenTimesWithGrowingPauses) {
    std::shared_ptr<S3GetObjectRequest> request = Get(Connect("status-503"));
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(fault_.Requests().size(), 10u);
    EXPECT_EQ(pauses_.Taken(), kTenAttemptPauses);
    EXPECT_TRUE(request->response.IsError());
    EXPECT_EQ(request->response.GetStatus(), 503);
    EXPECT_EQ(request->response.GetErrorCode(), 503);
}

// The future way makes one attempt more than the blocking one, hence ten pauses, the extra one
// again at the ceiling.
TEST_F(CloudConnectionTest, TheFutureWayAsksElevenTimes) {
    std::shared_ptr<S3Connection> connection = Connect("status-503");
    std::future<std::shared_ptr<S3GetObjectRequest>> future =
        connection->RequestAsync(std::make_shared<S3GetObjectRequest>("key", 0, 0));
    // The bounded wait turns a request that never ends into a failure; get() alone would hang the
    // run.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    std::shared_ptr<S3GetObjectRequest> request = future.get();
    EXPECT_EQ(request->response.GetStatus(), 503);
    EXPECT_EQ(fault_.Requests().size(), 11u);
    std::vector<uint32_t> expected = kTenAttemptPauses;
    expected.push_back(16000);
    EXPECT_EQ(pauses_.Taken(), expected);
}

TEST_F(CloudConnectionTest, RefusalsAreFinalAndPassingFailuresAreRetried) {
    struct Case {
        const char* bucket;
        size_t sends;
        int32_t status;
        std::vector<uint32_t> pauses;
    };
    // A bucket such as status-400-2 answers 400 twice and then 200, so it takes three sends and
    // pauses of 1000 and 2000. The buckets without a count keep their status: 404, 403 and 409 are
    // accepted at the first reply.
    const Case cases[] = {
        {"status-404", 1, 404, {}},
        {"status-403", 1, 403, {}},
        {"status-409", 1, 409, {}},
        {"status-400-2", 3, 200, {1000, 2000}},
        {"status-408-2", 3, 200, {1000, 2000}},
        {"status-423-1", 2, 200, {1000}},
        {"status-429-2", 3, 200, {1000, 2000}},
        {"status-500-1", 2, 200, {1000}},
    };
    // Both ways must behave alike here, because no case comes near the limit on attempts where
    // they differ.
    for (bool future_way : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.bucket) + (future_way ? " (future)" : " (blocking)"));
            // Each bucket counts its requests: a fresh server per round.
            FaultServer server(dir_.path(), std::string(c.bucket) + (future_way ? "-f" : "-b"));
            cloudtest::PauseLog pauses;
            auto connection =
                std::make_shared<S3Connection>(server.Bucket(c.bucket), pool_, pauses.Pauses());
            auto request = std::make_shared<S3GetObjectRequest>("key", 0, 0);
            if (future_way) {
                auto future = connection->RequestAsync(request);
                ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
                future.get();
            } else {
                connection->Request(request);
            }
            // The request is read through the pointer kept here, as the connection fills in the
            // very object it was given.
            EXPECT_EQ(request->response.GetStatus(), c.status);
            EXPECT_EQ(server.Requests().size(), c.sends);
            EXPECT_EQ(pauses.Taken(), c.pauses);
        }
    }
}

TEST_F(CloudConnectionTest, ATransportErrorIsRetriedButShuttingDownIsNot) {
    S3Credentials nowhere = fault_.Bucket("b");
    // A free port has no listener, so the connection is refused before any HTTP exchange: an error
    // is set while the status stays 0. It is retried on the same schedule as a 503.
    nowhere.endpoint = "127.0.0.1:" + std::to_string(httptest::FreePort());
    auto refused = std::make_shared<S3Connection>(nowhere, pool_, pauses_.Pauses());
    auto request = std::make_shared<S3GetObjectRequest>("key", 0, 0);
    refused->Request(request);
    EXPECT_NE(request->response.GetError(), 0);
    EXPECT_EQ(request->response.GetStatus(), 0);
    EXPECT_EQ(pauses_.Taken(), kTenAttemptPauses);

    // Set only now, since the retries above need a connection that is not shutting down. The
    // second log is needed because the first already holds nine pauses.
    quitting_ = true;
    cloudtest::PauseLog quiet;
    auto stopping =
        std::make_shared<S3Connection>(fault_.Bucket("status-503"), pool_, quiet.Pauses());
    auto stopped = std::make_shared<S3GetObjectRequest>("key", 0, 0);
    stopping->Request(stopped);
    EXPECT_EQ(stopped->response.GetError(), SE_SHUTTING_DOWN);
    EXPECT_EQ(stopped->response.GetErrorCode(), SE_SHUTTING_DOWN);
    auto future = stopping->RequestAsync(std::make_shared<S3GetObjectRequest>("key", 0, 0));
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(future.get()->response.GetError(), SE_SHUTTING_DOWN);
    EXPECT_TRUE(quiet.Taken().empty());
    // Also covers the first half of the test, whose requests went to the other port.
    EXPECT_TRUE(fault_.Requests().empty());

    // Without a pool (the core tore it down) nothing is sent either.
    auto orphan = std::make_shared<S3Connection>(fault_.Bucket("status-503"), nullptr);
    auto lost = std::make_shared<S3GetObjectRequest>("key", 0, 0);
    orphan->Request(lost);
    EXPECT_EQ(lost->response.GetError(), SE_SHUTTING_DOWN);
    auto lost_future = orphan->RequestAsync(std::make_shared<S3GetObjectRequest>("key", 0, 0));
    // A wait of zero seconds requires the future to be ready as soon as RequestAsync returns:
    // without a pool there is nothing to complete it later.
    ASSERT_EQ(lost_future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(lost_future.get()->response.GetError(), SE_SHUTTING_DOWN);
}

TEST_F(CloudConnectionTest, PendingRequestsEndWithTheTransportErrorWhenTheirConnectionGoes) {
    // One waits for a reply that never comes, one for a retry pause that
    // would last minutes.
    std::shared_ptr<S3Connection> silent = Connect("silent");
    std::shared_ptr<S3Connection> waiting = Connect("status-503", true);
    auto unanswered = silent->RequestAsync(std::make_shared<S3GetObjectRequest>("key", 0, 0));
    auto paused = waiting->RequestAsync(std::make_shared<S3GetObjectRequest>("key", 0, 0));
    ASSERT_TRUE(gates::WaitUntil([&] { return fault_.Requests().size() == 2; }));
    // The recorded pause proves that the 503 has been answered and its retry is pending. Without
    // this wait the connection could be dropped while still in its exchange, and the pause would
    // go untested.
    ASSERT_TRUE(gates::WaitUntil([&] { return pauses_.Taken().size() == 1; }));
    EXPECT_EQ(unanswered.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(paused.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    // These were the test's own references to the connections. The futures outlive them and must
    // still be completed, not left hanging.
    silent.reset();
    waiting.reset();
    ASSERT_EQ(unanswered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(paused.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Futures cannot be copied, so the loop goes over pointers to them.
    for (auto* future : {&unanswered, &paused}) {
        std::shared_ptr<S3GetObjectRequest> request = future->get();
        EXPECT_EQ(request->response.GetError(), SE_SHUTTING_DOWN);
        EXPECT_TRUE(request->response.IsError());
    }
    // Nothing was sent again afterwards.
    EXPECT_EQ(fault_.Requests().size(), 2u);
}

// A stop ends a blocking request at once, whether it waits for a reply that
// never comes or in the real pause before its next attempt, and nothing is
// sent afterwards, either way.
TEST_F(CloudConnectionTest, AStopEndsABlockingRequestInItsExchangeOrItsPause) {
    for (const char* bucket : {"silent", "status-503"}) {
        SCOPED_TRACE(bucket);
        // Without this the silent request of the first round would satisfy the wait for one
        // request in the second round before anything was sent.
        fault_.Forget();
        auto stop = std::make_shared<CloudRequestStop>();
        // The real pauses: 1 s, then 2 s, 4 s... unless stopped.
        auto connection =
            std::make_shared<S3Connection>(fault_.Bucket(bucket), pool_, CloudRetryPauses(), stop);
        auto request = std::make_shared<S3GetObjectRequest>("key", 0, 0);
        // The task uses the connection and the request by reference. A future from std::async
        // waits in its destructor, and this one is declared after both, so an assertion that
        // returns early cannot leave the thread with dangling references.
        std::future<void> ended =
            std::async(std::launch::async, [&] { connection->Request(request); });
        ASSERT_TRUE(gates::WaitUntil([&] { return fault_.Requests().size() == 1; }));
        EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        stop->Stop();
        ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_TRUE(request->response.IsError());
        const size_t sent = fault_.Requests().size();
        // Two sends are allowed because on a slow machine the one-second pause may run out before
        // the stop arrives.
        EXPECT_LE(sent, 2u);

        // A stop is lasting: requests made later on the same connection end with the shutdown
        // error in both ways, and the server's count does not move.
        auto after = std::make_shared<S3GetObjectRequest>("key", 0, 0);
        connection->Request(after);
        EXPECT_EQ(after->response.GetError(), SE_SHUTTING_DOWN);
        auto future = connection->RequestAsync(std::make_shared<S3GetObjectRequest>("key", 0, 0));
        ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(future.get()->response.GetError(), SE_SHUTTING_DOWN);
        EXPECT_EQ(fault_.Requests().size(), sent);
    }
}

TEST_F(CloudConnectionTest, AFailedPageStartsTheListingAgainFromItsFirstPage) {
    for (const char* bucket : {"pages", "pages-fail-once"}) {
        SCOPED_TRACE(bucket);
        cloudtest::PauseLog pauses;
        auto connection =
            std::make_shared<S3Connection>(fault_.Bucket(bucket), pool_, pauses.Pauses());
        auto list = std::static_pointer_cast<S3ListObjectsRequest>(
            connection->Request(std::make_shared<S3ListObjectsRequest>("", -1, "")));
        EXPECT_FALSE(list->response.IsError());
        std::vector<std::string> keys;
        for (const S3ListEntry& entry : list->response.entries) keys.push_back(entry.key);
        // Keys from the pages read before the failure must be dropped on the retry; otherwise k1
        // would appear twice.
        EXPECT_EQ(keys, (std::vector<std::string>{"k1", "k2", "k3", "k4"}));
        EXPECT_TRUE(list->response.next_marker.empty());
        EXPECT_EQ(pauses.Taken(), std::string(bucket) == "pages" ? std::vector<uint32_t>{}
                                                                 : std::vector<uint32_t>{1000});
    }
    const std::vector<std::string> sent = fault_.Requests();
    // The first bucket takes three pages. The second takes five requests: page one, the failed
    // page two, then all three pages again, at indexes 3 to 7.
    ASSERT_EQ(sent.size(), 3u + 5u);
    EXPECT_EQ(sent[1], "GET /pages/?marker=p2&prefix=");
    // The retry after the failed second page asked for the first one again.
    EXPECT_EQ(sent[4], "GET /pages-fail-once/?marker=p2&prefix=");
    EXPECT_EQ(sent[5], "GET /pages-fail-once/?prefix=");
}

}  // namespace
