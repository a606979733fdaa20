/*
 * Checks how a request's target and method are matched to a row of a route table and how the row's
 * handler is run with the path's parameters. Handlers answer fixed statuses, so the number that
 * DispatchRoute returns tells which row ran, and 0 tells that none answered. Register hands the
 * table to the caller, and the table leaves the registry when it is destroyed or unregistered, so
 * a test has to hold it for as long as it dispatches. Other cases cover the prefix drawn from a
 * table's rows and the order in which several tables are asked.
 */
#include "sync/api/desktop/route_registry.h"

#include <gtest/gtest.h>

#include <string>

#include "sync/http/http_request_reader.h"

namespace {

// Each handler answers a status of its own, so the test sees which ran.
template <int kStatus>
int Answer(uintptr_t, int, BencodedDict&, std::string&, std::string& reply, ApiConnection*) {
    reply = std::to_string(kStatus);
    return kStatus;
}

// A handler's 0 means the request was not answered, so the registry goes on to the next table; the
// same 0 comes back when nothing matched.
int NoAnswer(uintptr_t, int, BencodedDict&, std::string&, std::string&, ApiConnection*) {
    return 0;
}

// "activity" also fits {fid}, so 203 instead of 204 shows the literal row being preferred. The
// last two rows share 209, so #pname is what shows that the template row ran.
const RouteDefinition kRows[] = {
    {kHttpGet, "/api/v2/folders", Answer<201>, 1},
    {kHttpPost, "/api/v2/folders", Answer<202>, 1},
    {kHttpGet, "/api/v2/folders/activity", Answer<203>, 1},
    {kHttpGet, "/api/v2/folders/{fid}", Answer<204>, 1},
    {kHttpDelete, "/api/v2/folders/{fid}", Answer<205>, 1},
    {kHttpPatch, "/api/v2/folders/{fid}", Answer<206>, 1},
    {kHttpGet, "/api/v2/folders/{fid}/files", Answer<207>, 1},
    {kHttpGet, "/api/v2/folders/{fid}/files/{fileid}", Answer<208>, 1},
    // Repeats an earlier row: unreachable.
    {kHttpGet, "/api/v2/folders", Answer<299>, 1},
    {kHttpGet, "/api/v2/client/settings/advanced", Answer<209>, 1},
    {kHttpGet, "/api/v2/client/settings/advanced/{pname}", Answer<209>, 1},
};

struct Dispatched {
    int status = 0;
    BencodedDict params;
};

Dispatched Dispatch(const RouteRegistry& registry, int32_t method, const std::string& target) {
    Dispatched out;
    std::string type, reply;
    out.status = registry.DispatchRoute(target, method, 1, out.params, type, reply, nullptr);
    return out;
}

TEST(RouteRegistryTest, RequestsReachTheirRoutesWithThePathParameters) {
    RouteRegistry registry;
    std::unique_ptr<RouteTable> table = registry.Register(kRows, std::size(kRows));
    EXPECT_EQ(table->prefix(), "/api/v2/");
    struct Case {
        const char* label;
        int32_t method;
        const char* target;
        int status;
        const char* fid;
        const char* fileid;
    };
    const Case cases[] = {
        {"the list", kHttpGet, "/api/v2/folders", 201, nullptr, nullptr},
        {"a trailing slash", kHttpGet, "/api/v2/folders/", 201, nullptr, nullptr},
        {"the query takes no part", kHttpGet, "/api/v2/folders?x=/y/z", 201, nullptr, nullptr},
        {"another method", kHttpPost, "/api/v2/folders", 202, nullptr, nullptr},
        {"the literal before the template", kHttpGet, "/api/v2/folders/activity", 203, nullptr,
         nullptr},
        {"any other segment", kHttpGet, "/api/v2/folders/12", 204, "12", nullptr},
        {"a hex share id", kHttpGet, "/api/v2/folders/ABCDEF0123", 204, "ABCDEF0123", nullptr},
        {"delete", kHttpDelete, "/api/v2/folders/7", 205, "7", nullptr},
        {"patch", kHttpPatch, "/api/v2/folders/7", 206, "7", nullptr},
        {"no put row", kHttpPut, "/api/v2/folders/7", 0, nullptr, nullptr},
        {"deeper", kHttpGet, "/api/v2/folders/1/files?path=a", 207, "1", nullptr},
        {"two templates", kHttpGet, "/api/v2/folders/3/files/Zm9v", 208, "3", "Zm9v"},
        {"a doubled slash starts again", kHttpGet, "/api/v2//api/v2/folders", 201, nullptr,
         nullptr},
        {"head matches nothing", kHttpHead, "/api/v2/folders", 0, nullptr, nullptr},
        {"options matches nothing", kHttpOptions, "/api/v2/folders", 0, nullptr, nullptr},
        {"too deep", kHttpGet, "/api/v2/folders/1/files/2/3", 0, nullptr, nullptr},
        {"unknown", kHttpGet, "/api/v2/nothing", 0, nullptr, nullptr},
        {"both advanced rows", kHttpGet, "/api/v2/client/settings/advanced/x", 209, nullptr,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Dispatched d = Dispatch(registry, c.method, c.target);
        EXPECT_EQ(d.status, c.status);
        const std::string target = c.target;
        // Without a '?' find gives npos and substr keeps the whole target. The path and method are
        // expected for rows with status 0 too, so they are set whether or not a route matches.
        EXPECT_EQ(d.params.GetText("##PATH"), target.substr(0, target.find('?')));
        EXPECT_EQ(d.params.GetText("##METHOD"), MethodName(c.method));
        // A null fid asks for the key to be absent, not merely empty.
        if (c.fid)
            EXPECT_EQ(d.params.GetText("#fid"), c.fid);
        else
            EXPECT_EQ(d.params.Find("#fid"), nullptr);
        if (c.fileid) {
            EXPECT_EQ(d.params.GetText("#fileid"), c.fileid);
        }
    }
    EXPECT_EQ(
        Dispatch(registry, kHttpGet, "/api/v2/client/settings/advanced/x").params.GetText("#pname"),
        "x");
    // A path parameter replaces a parameter of the same key.
    Dispatched d;
    // Set by hand because the Dispatch helper starts from empty parameters.
    d.params.SetText("#fid", "from the query");
    std::string type, reply;
    EXPECT_EQ(
        registry.DispatchRoute("/api/v2/folders/9", kHttpGet, 1, d.params, type, reply, nullptr),
        204);
    EXPECT_EQ(d.params.GetText("#fid"), "9");
}

TEST(RouteRegistryTest, RoutePathsAreThoseUnderARegisteredPrefix) {
    RouteRegistry registry;
    EXPECT_FALSE(registry.IsRoutePath("/api/v2/folders"));
    {
        std::unique_ptr<RouteTable> table = registry.Register(kRows, std::size(kRows));
        EXPECT_TRUE(registry.IsRoutePath("/api/v2/folders"));
        EXPECT_TRUE(registry.IsRoutePath("/api/v2/"));
        // The prefix ends in its slash, which this path lacks; letter case counts as well.
        EXPECT_FALSE(registry.IsRoutePath("/api/v2"));
        EXPECT_FALSE(registry.IsRoutePath("/API/v2/folders"));
        EXPECT_FALSE(registry.IsRoutePath("/api/v3/token"));
        EXPECT_EQ(registry.size(), 1u);
    }
    // A destroyed table has left the registry.
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_FALSE(registry.IsRoutePath("/api/v2/folders"));
}

// The prefix is what the rows share, cut back to a slash. "token" and "tags" share "/api/v3/t",
// which gives "/api/v3/", and "/api/v3/client" with "/api" shares "/api", which gives "/". A
// template ends it too: "{x}" leaves "/api/v3/token/".
TEST(RouteRegistryTest, APrefixEndsBeforeTheFirstTemplateAndWhereRowsPart) {
    const RouteDefinition one[] = {{kHttpGet, "/api/v3/token/{x}", Answer<200>, 1}};
    EXPECT_EQ(RouteTable(one, 1).prefix(), "/api/v3/token/");
    const RouteDefinition two[] = {{kHttpGet, "/api/v3/token", Answer<200>, 1},
                                   {kHttpGet, "/api/v3/tags", Answer<200>, 1}};
    EXPECT_EQ(RouteTable(two, 2).prefix(), "/api/v3/");
    const RouteDefinition shorter[] = {{kHttpGet, "/api/v3/client", Answer<200>, 1},
                                       {kHttpGet, "/api", Answer<200>, 1}};
    EXPECT_EQ(RouteTable(shorter, 2).prefix(), "/");
}

TEST(RouteRegistryTest, TheFirstTableThatAnswersWinsAndUnregisterLeavesIt) {
    // Declared first and so destroyed last, after both tables.
    RouteRegistry registry;
    const RouteDefinition silent[] = {{kHttpGet, "/api/v2/folders", NoAnswer, 1}};
    const RouteDefinition loud[] = {{kHttpGet, "/api/v2/folders", Answer<200>, 1}};
    std::unique_ptr<RouteTable> first = registry.Register(silent, 1);
    std::unique_ptr<RouteTable> second = registry.Register(loud, 1);
    // The first table matches too but its handler returns 0, so the second is asked and its 200
    // stands.
    EXPECT_EQ(Dispatch(registry, kHttpGet, "/api/v2/folders").status, 200);
    EXPECT_TRUE(second->Unregister());
    // A second call finds the table already gone and says so with false.
    EXPECT_FALSE(second->Unregister());
    EXPECT_EQ(Dispatch(registry, kHttpGet, "/api/v2/folders").status, 0);
    EXPECT_STREQ(MethodName(kHttpOptions), "");
    EXPECT_STREQ(MethodName(kRouteAnyMethod), "ANY");
    EXPECT_STREQ(MethodName(42), "");
}

}  // namespace
