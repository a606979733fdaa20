// The process's single-exchange HTTP client against a real server: an
// exchange that has ended, answered or reset with the network, leaves no
// connection registered with the pool while its caller still holds it, so a
// network reset and the pool's release check that follows find none.
#include "sync/http/pipe_http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>

#include "sync/settings/sync_error.h"
#include "tests/http/http_client_test_support.h"

namespace {

struct EndedExchangeCase {
    const char* mode;  // of odd_http_server.py
    bool reset_mid_flight;
    int32_t status;
    int32_t error;
};

void PrintTo(const EndedExchangeCase& ended, std::ostream* out) {
    *out << ended.mode;
}

class PipeHttpClientTest : public HttpClientTest,
                           public ::testing::WithParamInterface<EndedExchangeCase> {};

TEST_P(PipeHttpClientTest, AnEndedExchangeHeldByItsCallerLeavesNoConnectionRegistered) {
    const EndedExchangeCase& param = GetParam();
    httptest::OddServer server(param.mode);
    ASSERT_NE(server.port(), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    PipeHttpClient client(context_, loop_.config);
    std::shared_ptr<HttpClientConnection> exchange;
    std::atomic<int> replies{0};
    int32_t status = -1;
    int32_t error = -1;
    loop_.RunAndWait([&] {
        exchange = client.StartRequest(HttpRequest(HTTP_GET, url), [&](HttpClientConnection* done) {
            status = done->response.status;
            error = done->response.error;
            ++replies;
        });
    });
    ASSERT_NE(exchange, nullptr);
    std::shared_ptr<ConnectionPool> pool = context_->connection_pool;
    // The silent server never answers: the network reset ends the exchange.
    if (param.reset_mid_flight) loop_.RunAndWait([&] { pool->NotifyNetworkReset(); });
    ASSERT_TRUE(gates::WaitUntil([&] { return replies.load() == 1; }));
    EXPECT_EQ(status, param.status);
    EXPECT_EQ(error, param.error);

    // The caller still holds its exchange, and its response.
    EXPECT_TRUE(gates::WaitUntil([&] { return pool->GetLiveCount() == 0; }));
    loop_.RunAndWait([&] { pool->NotifyNetworkReset(); });
    // A connection still registered here would be named and asserted on.
    EXPECT_TRUE(gates::WaitUntil([&] { return pool->CheckReleased(); }));
    EXPECT_EQ(exchange->response.status, param.status);
    EXPECT_EQ(replies.load(), 1);
    loop_.RunAndWait([&] {
        exchange->Close();
        exchange.reset();
    });
}

INSTANTIATE_TEST_SUITE_P(Ends, PipeHttpClientTest,
                         ::testing::Values(EndedExchangeCase{"no-content", false, 204, 0},
                                           EndedExchangeCase{"silent", true, 0, SE_NET_RESTART}),
                         [](const ::testing::TestParamInfo<EndedExchangeCase>& info) {
                             return std::string(info.param.reset_mid_flight ? "ResetMidFlight"
                                                                            : "Answered");
                         });

}  // namespace
