// The signed request that both stores signed with Signature Version 4 build
// from one request's key, parameters, headers, range and body.
#include "sync/cloud/util/aws_v4_request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sync/cloud/util/aws_v4.h"
#include "sync/util/util_helpers.h"
#include "tests/cloud/signed_request_support.h"

namespace {

// The least a store's request adds: it signs for the target it is given.
class SignedTestRequest : public AwsV4Request {
public:
    using AwsV4Request::AwsV4Request;
    bool ParseResponse(HttpClientResponse&) override { return true; }
    HttpRequest Sign(int32_t method, ByteVector body, const Target& target) const {
        return SignFor(method, std::move(body), target);
    }
    void SetRange(uint64_t offset, uint64_t length) {
        range_offset_ = offset;
        range_length_ = length;
    }
};

// The header lines' names, in the order the request carries them; the
// client's own "Host" line is left out.
std::vector<std::string> HeaderNames(const HttpRequest& request) {
    std::vector<std::string> names;
    for (const std::string& line : request.headers) {
        const std::string name = line.substr(0, line.find(':'));
        if (name != "Host") names.push_back(name);
    }
    return names;
}

class AwsV4RequestTest : public ::testing::Test {
protected:
    void SetUp() override { SetCachedWallSeconds(1369353600); }
    void TearDown() override { RefreshCachedClocks(); }
};

struct SignedFormCase {
    const char* name;
    const char* prefix;
    std::optional<std::string> project;
    std::vector<std::string> headers;
    std::string signed_names;
};

TEST_F(AwsV4RequestTest, EachStoresHeadersComeInOneOrderAndAreSigned) {
    const SignedFormCase cases[] = {
        {"S3 form",
         "x-amz-",
         std::nullopt,
         {"x-amz-date", "x-amz-content-sha256", "Content-Length", "x-amz-copy-source",
          "Authorization"},
         "content-length;host;x-amz-content-sha256;x-amz-copy-source;x-amz-date"},
        {"Google form",
         "x-goog-",
         std::string("proj"),
         {"x-goog-date", "x-goog-project-id", "x-goog-content-sha256", "Content-Length",
          "x-amz-copy-source", "Authorization"},
         "content-length;host;x-amz-copy-source;x-goog-content-sha256;x-goog-date;"
         "x-goog-project-id"},
        // A bucket without a project still sends the header, empty.
        {"Google form, no project",
         "x-goog-",
         std::string(),
         {"x-goog-date", "x-goog-project-id", "x-goog-content-sha256", "Content-Length",
          "x-amz-copy-source", "Authorization"},
         "content-length;host;x-amz-copy-source;x-goog-content-sha256;x-goog-date;"
         "x-goog-project-id"},
    };
    for (const SignedFormCase& row : cases) {
        SCOPED_TRACE(row.name);
        SignedTestRequest request("dir/a b");
        request.SetHeader("x-amz-copy-source", "/b/old");
        AwsV4Request::Target target;
        target.url = "https://b.example.test/dir/a%20b";
        target.region = "nowhere-1";
        target.access_id = "ID1";
        target.access_secret = "SECRET";
        target.header_prefix = row.prefix;
        target.project = row.project;
        const HttpRequest http = request.Sign(HTTP_PUT, ByteVector(), target);
        EXPECT_EQ(HeaderNames(http), row.headers);
        EXPECT_EQ(SentHeader(http, std::string(row.prefix) + "date"), "20130524T000000Z");
        if (row.project) {
            EXPECT_EQ(SentHeader(http, "x-goog-project-id"), *row.project);
        }
        EXPECT_EQ(SentHeader(http, "Content-Length"), "0");
        EXPECT_EQ(SentHeader(http, "Authorization")
                      .rfind("AWS4-HMAC-SHA256 Credential=ID1/20130524/nowhere-1/s3/aws4_request, "
                             "SignedHeaders=" +
                                 row.signed_names + ", Signature=",
                             0),
                  0u)
            << SentHeader(http, "Authorization");
    }
}

TEST_F(AwsV4RequestTest, BodyRangeAndParametersReachTheSignedRequest) {
    SignedTestRequest request("k");
    request.AddParam("uploadId", "u1");
    request.AddParam("partNumber", "3");
    request.SetRange(10, 5);
    AwsV4Request::Target target;
    target.url = "http://127.0.0.1:9/b/k";
    target.region = "us-east-1";
    target.access_id = "ID1";
    target.access_secret = "SECRET";
    const std::string text = "hello";
    const HttpRequest http = request.Sign(HTTP_PUT, ByteVector(text.data(), text.size()), target);
    EXPECT_EQ(http.url.ToString(), "http://127.0.0.1:9/b/k?partNumber=3&uploadId=u1");
    EXPECT_EQ(SentHeader(http, "Content-Length"), "5");
    EXPECT_EQ(SentHeader(http, "x-amz-content-sha256"), Sha256Hex(text.data(), text.size()));
    EXPECT_EQ(SentHeader(http, "Range"), "bytes=10-14");
    EXPECT_EQ(http.body, ByteVector(text.data(), text.size()));
    // Building changes nothing of the request: the next attempt signs alike.
    SetCachedWallSeconds(1369353601);
    const HttpRequest again = request.Sign(HTTP_PUT, ByteVector(text.data(), text.size()), target);
    EXPECT_EQ(again.url.ToString(), http.url.ToString());
    EXPECT_EQ(SentHeader(again, "x-amz-date"), "20130524T000001Z");
    EXPECT_NE(SentHeader(again, "Authorization"), SentHeader(http, "Authorization"));
}

TEST(AwsV4RequestParams, ParametersStaySortedAndTakeTheirLastValue) {
    SignedTestRequest request("k");
    request.AddParam("prefix", "a/");
    request.AddParam("delimiter", "/");
    request.AddParam("max-keys", "5");
    request.AddParam("prefix", "b/");
    const std::vector<std::pair<std::string, std::string>> want = {
        {"delimiter", "/"}, {"max-keys", "5"}, {"prefix", "b/"}};
    EXPECT_EQ(request.GetParams(), want);
    EXPECT_EQ(request.GetParam("prefix"), "b/");
    EXPECT_EQ(request.GetParam("marker"), "");
    request.RemoveParam("max-keys");
    request.RemoveParam("absent");
    EXPECT_EQ(request.GetParams().size(), 2u);
    EXPECT_EQ(request.GetParam("max-keys"), "");
    EXPECT_EQ(request.GetKey(), "k");
}

}  // namespace
