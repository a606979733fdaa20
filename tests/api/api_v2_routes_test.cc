/*
 * Sends one request for each row of the version-2 table through a registry while no core is
 * loaded, and reads the JSON frame that comes back. The other tests call the frame helpers
 * directly: the parameter check, which carries one result and one reply from call to call, the
 * file id decoder and the PUT test.
 */
#include "sync/api/desktop/api_v2_routes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "sync/api/desktop/api_v2_frame.h"
#include "sync/http/http_request_reader.h"
#include "sync/util/base64.h"
#include "sync/util/benc_json.h"
#include "tests/support/soft_assert.h"

namespace {

// A request path for a row: each {name} segment becomes "1".
std::string Concrete(const std::string& path) {
    std::string out;
    size_t at = 0;
    while (at < path.size()) {
        const size_t open = path.find('{', at);
        if (open == std::string::npos) {
            out += path.substr(at);
            break;
        }
        out += path.substr(at, open - at) + "1";
        // Each '{' in a row needs its '}': without one, find gives npos, npos + 1 is 0, and the
        // scan would begin again at the start. With both, "/a/{x}/b" gives "/a/1/b".
        at = path.find('}', open) + 1;
    }
    return out;
}

TEST(ApiV2RoutesTest, EveryRouteAnswersTheLoadingReplyWhileTheCoreLoads) {
    size_t count = 0;
    const RouteDefinition* rows = GetV2RouteRows(&count);
    // Pinned, so a row added to or taken from the table has to change this number too.
    ASSERT_EQ(count, 54u);
    RouteRegistry registry;
    // The rows stay registered only as long as the returned table lives, so it is held here
    // although little is asked of it.
    std::unique_ptr<RouteTable> table = registry.Register(rows, count);
    EXPECT_EQ(table->prefix(), "/api/v2/");
    std::set<std::string> seen;
    for (size_t i = 0; i < count; ++i) {
        const std::string path = Concrete(rows[i].path);
        SCOPED_TRACE(path);
        EXPECT_EQ(rows[i].context, 1u);
        // Keyed by method and path pattern, so one path under two methods counts as two, while a
        // repeated row leaves the set smaller than the table.
        seen.insert(std::string(MethodName(rows[i].method)) + " " + rows[i].path);
        BencodedDict params;
        // Parameters are not even looked at while loading.
        params.SetText("unknown", "x");
        std::string type, body;
        EXPECT_EQ(
            registry.DispatchRoute(path + "?q=1", rows[i].method, 1, params, type, body, nullptr),
            503);
        EXPECT_EQ(type, "application/json; charset=utf-8");
        BencJson reply(body.data(), body.size());
        const BencodedDict* dict = reply.GetResultDict();
        ASSERT_NE(dict, nullptr) << body;
        // The request carried "?q=1"; the frame names the path without its query.
        EXPECT_EQ(dict->GetText("path"), path);
        EXPECT_EQ(dict->GetText("method"), MethodName(rows[i].method));
        EXPECT_EQ(dict->GetInt64("status"), 1);
        EXPECT_EQ(dict->GetText("message"), "The application is currently loading.");
    }
    // No row repeats another.
    EXPECT_EQ(seen.size(), count);
    // PUT of a folder is no route; GET of the activity is its own.
    BencodedDict params;
    std::string type, body;
    // 0 is no HTTP status: it tells that no row took the request.
    EXPECT_EQ(registry.DispatchRoute("/api/v2/folders/1", kHttpPut, 1, params, type, body, nullptr),
              0);
    EXPECT_EQ(registry.DispatchRoute("/api/v2/folders/activity", kHttpGet, 1, params, type, body,
                                     nullptr),
              503);
    // While loading, the 503 alone cannot tell which row answered. The absent "#fid" shows that
    // "activity" was not taken for a folder's segment.
    EXPECT_EQ(params.Find("#fid"), nullptr);
}

TEST(ApiV2RoutesTest, TheFirstFaultyParameterWins) {
    struct Case {
        const char* label;
        int read_result;
        bool required;
        int status;
        int error;
        const char* message;
    };
    // A missing parameter is a fault only when it is required (error 7); an unreadable one is a
    // fault even when optional (error 8).
    const Case cases[] = {
        {"read", kParamRead, true, 0, 0, nullptr},
        {"optional and missing", kParamMissing, false, 0, 0, nullptr},
        {"required and missing", kParamMissing, true, 400, 7, "command requires 'name' parameter"},
        {"wrong type", kParamWrongType, false, 400, 8,
         "invalid value submitted for 'name' parameter"},
        {"not converted", kParamNotConverted, true, 400, 8,
         "invalid value submitted for 'name' parameter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        BencodedDict reply;
        int result = 0;
        CheckV2Param("name", c.read_result, c.required, result, reply);
        EXPECT_EQ(result, c.status);
        // A null message marks the rows that must leave the result at 0.
        if (c.message) {
            EXPECT_EQ(reply.GetInt("error"), c.error);
            EXPECT_EQ(reply.GetText("message"), c.message);
            // A later fault does not replace the first.
            CheckV2Param("other", kParamWrongType, true, result, reply);
            EXPECT_EQ(reply.GetText("message"), c.message);
        }
    }
    BencodedDict reply;
    int result = 0;
    {
        // 9 is none of the read results above, so the check raises a soft assert; the block keeps
        // the expectation to this one call.
        ExpectSoftAssert expected("api_v2_frame.cc");
        CheckV2Param("name", 9, false, result, reply);
    }
    EXPECT_EQ(result, 400);
    EXPECT_EQ(reply.GetInt("error"), 3);
    EXPECT_EQ(reply.GetText("message"), "unknown error processing parameter 'name'");
}

TEST(ApiV2RoutesTest, FileIdsDecodeToTheirPathUpToAZeroByte) {
    EXPECT_EQ(DecodeV2FileId(Base64EncodeToString(ByteVector{'a', '/', 'b'})), "a/b");
    EXPECT_EQ(DecodeV2FileId(Base64EncodeToString(ByteVector{'a', 0, 'b'})), "a");
    EXPECT_EQ(DecodeV2FileId("!!!!"), "");
    EXPECT_EQ(DecodeV2FileId(""), "");
    // In base64, 400000 'A's stand for 300000 zero bytes, so the zero-byte rule alone already
    // makes this path empty.
    EXPECT_EQ(DecodeV2FileId(std::string(400000, 'A')), "");
    BencodedDict params;
    params.SetText("##METHOD", "put");
    EXPECT_TRUE(IsV2Put(params));
    params.Erase("##METHOD");
    params.SetText("##METHOD", "PATCH");
    EXPECT_FALSE(IsV2Put(params));
}

}  // namespace
