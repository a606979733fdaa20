/*
 * Looks at the version-3 table in two ways: registered, where its paths are known to the registry
 * only during the table's lifetime, and row by row, calling the handlers directly with no core.
 * Token making is tested apart from both.
 */
#include "sync/api/desktop/api_v3_routes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "sync/http/http_request_reader.h"

namespace {

TEST(ApiV3RoutesTest, TheTableHoldsTheFiveRoutesUnderItsPrefix) {
    size_t count = 0;
    const RouteDefinition* rows = SyncApiV3::GetRouteRows(&count);
    ASSERT_EQ(count, 5u);
    std::set<std::string> routes;
    for (size_t i = 0; i < count; ++i) {
        routes.insert(std::string(MethodName(rows[i].method)) + " " + rows[i].path);
        EXPECT_EQ(rows[i].context, 1u);
    }
    // The set ignores the order of the rows; five distinct entries out of five rows also rule out
    // a repeat.
    EXPECT_EQ(routes, (std::set<std::string>{"GET /api/v3/token", "GET /api/v3/client",
                                             "PATCH /api/v3/client", "PATCH /api/v3/tags",
                                             "GET /api/v3/tags"}));
    RouteRegistry registry;
    EXPECT_FALSE(registry.IsRoutePath("/api/v3/tags"));
    std::unique_ptr<RouteTable> table = registry.Register(rows, count);
    EXPECT_EQ(table->prefix(), "/api/v3/");
    EXPECT_TRUE(registry.IsRoutePath("/api/v3/tags"));
    EXPECT_FALSE(registry.IsRoutePath("/api/v3"));
    // Destroying the table is what takes its rows out of the registry.
    table.reset();
    EXPECT_FALSE(registry.IsRoutePath("/api/v3/tags"));
}

TEST(ApiV3RoutesTest, WithoutACoreEveryRouteAnswers503WithAnEmptyBody) {
    size_t count = 0;
    const RouteDefinition* rows = SyncApiV3::GetRouteRows(&count);
    for (size_t i = 0; i < count; ++i) {
        BencodedDict params;
        params.SetText("paused", "true");
        std::string content_type = "application/json";
        // Filled beforehand, so a handler that returns 503 without clearing the body fails.
        std::string reply = "stale";
        EXPECT_EQ(rows[i].handler(1, 1, params, content_type, reply, nullptr), 503) << rows[i].path;
        EXPECT_EQ(reply, "") << rows[i].path;
    }
}

TEST(ApiV3RoutesTest, TokensAre26Base32CharactersAndDifferEachTime) {
    std::set<std::string> made;
    for (int i = 0; i < 50; ++i) {
        const std::string token = SyncApiV3::MakeToken();
        // 26 characters of 5 bits carry 130 bits, enough for 16 bytes without padding.
        EXPECT_EQ(token.size(), 26u) << token;
        EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos)
            << token;
        made.insert(token);
    }
    EXPECT_EQ(made.size(), 50u);
}

}  // namespace
