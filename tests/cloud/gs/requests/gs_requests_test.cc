// How Google storage requests are addressed, dated, hashed and signed, and
// how their replies are read, without a server.
#include "sync/cloud/gs/requests/gs_requests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/cloud/util/cloud_xml.h"
#include "sync/settings/sync_error.h"
#include "sync/util/util_helpers.h"
#include "tests/cloud/signed_request_support.h"

namespace {

// The bucket becomes the first label of the host, the access id opens the credential in the
// Authorization header, and the project travels as x-goog-project-id. The expected strings in the
// tests below are built from these values, so changing one here breaks them.
GSCredentials Bucket() {
    GSCredentials credentials;
    credentials.access_id = "GOOG1";
    credentials.access_secret = "SECRET";
    credentials.bucket = "b";
    credentials.project = "proj";
    return credentials;
}

// marker and inner are pasted in as raw XML, so a caller passes whole elements, or an empty string
// to leave them out. truncated is text rather than a bool so that a test can also send an empty
// value.
std::string Listing(const std::string& truncated, const std::string& marker,
                    const std::string& inner) {
    return "<ListBucketResult><IsTruncated>" + truncated + "</IsTruncated>" + marker + inner +
           "</ListBucketResult>";
}

// Request dates and signatures follow the cached wall clock, so the fixture pins it: 1369353600 is
// 2013-05-24 00:00:00 UTC, which the headers show as 20130524T000000Z.
class GSRequestTest : public ::testing::Test {
protected:
    void SetUp() override { SetCachedWallSeconds(1369353600); }
    // The cached clock outlives a test, so it is refreshed here; otherwise later tests in the same
    // process would start with the pinned time.
    void TearDown() override { RefreshCachedClocks(); }
};

TEST_F(GSRequestTest, ARequestIsAddressedToTheBucketHostAndSignedForTheFixedRegion) {
    // The numbers are offset and length. Range names its last byte inclusively, so 10 and 1 give
    // 10 + 1 - 1 = 10, hence "bytes=10-10".
    GSGetObjectRequest get("a b/c", 10, 1);
    const HttpRequest http = get.MakeHttpRequest(Bucket());
    EXPECT_EQ(http.url.ToString(), "https://b.storage.googleapis.com/a%20b/c");
    EXPECT_EQ(SentHeader(http, "x-goog-date"), "20130524T000000Z");
    EXPECT_EQ(SentHeader(http, "x-goog-project-id"), "proj");
    EXPECT_EQ(SentHeader(http, "x-goog-content-sha256"), kEmptyPayloadHash);
    EXPECT_EQ(SentHeader(http, "Content-Length"), "0");
    EXPECT_EQ(SentHeader(http, "Content-Type"), "<none>");
    EXPECT_EQ(SentHeader(http, "Range"), "bytes=10-10");
    const std::string authorization = SentHeader(http, "Authorization");
    // rfind with position 0 can only match at the start, which makes this a prefix check. It stops
    // at "Signature=", so the digest itself is not compared here.
    EXPECT_EQ(authorization.rfind("AWS4-HMAC-SHA256 Credential=GOOG1/20130524/nowhere-1/s3/"
                                  "aws4_request, SignedHeaders=content-length;host;range;"
                                  "x-goog-content-sha256;x-goog-date;x-goog-project-id, "
                                  "Signature=",
                                  0),
              0u)
        << authorization;

    // A length of 0 asks for the whole object, so no Range header is sent at all.
    GSGetObjectRequest whole("k", 0, 0);
    EXPECT_EQ(SentHeader(whole.MakeHttpRequest(Bucket()), "Range"), "<none>");
    // One second later the same request object must give a new date and a new signature, so
    // neither may be kept from an earlier call. The payload hash depends on the empty body alone
    // and stays the same.
    SetCachedWallSeconds(1369353601);
    const HttpRequest later = get.MakeHttpRequest(Bucket());
    EXPECT_NE(SentHeader(later, "x-goog-date"), SentHeader(http, "x-goog-date"));
    EXPECT_NE(SentHeader(later, "Authorization"), authorization);
    EXPECT_EQ(SentHeader(later, "x-goog-content-sha256"), kEmptyPayloadHash);
}

TEST_F(GSRequestTest, ACopySpeaksTheAmazonHeadersAndNamesItsSourceInTheBucket) {
    // The destination comes first and the source second. The source header starts with a slash and
    // the bucket, keeps the slashes of the key and encodes its space.
    GSCopyObjectRequest copy("to", "dir/a b");
    const HttpRequest http = copy.MakeHttpRequest(Bucket());
    EXPECT_EQ(SentHeader(http, "x-amz-copy-source"), "/b/dir/a%20b");
    EXPECT_EQ(SentHeader(http, "x-amz-date"), "20130524T000000Z");
    EXPECT_EQ(SentHeader(http, "x-amz-content-sha256"), kEmptyPayloadHash);
    EXPECT_EQ(SentHeader(http, "x-goog-project-id"), "<none>");
    EXPECT_EQ(SentHeader(http, "x-goog-date"), "<none>");

    HttpClientResponse reply =
        StoreReply(200,
                   "<CopyObjectResult><LastModified>2020-01-02T03:04:05.678Z</LastModified>"
                   "<ETag>\"abc\"</ETag></CopyObjectResult>");
    EXPECT_TRUE(copy.ParseResponse(reply));
    EXPECT_EQ(copy.response.etag, "abc");
    // The fraction .678 lifts 1577934245 to the next second. Listings drop the fraction instead,
    // so the same timestamp reads one second lower there.
    EXPECT_EQ(copy.response.modification_time, 1577934246);  // rounded up
    // A 200 status is not enough: without the expected result element the copy counts as failed.
    // The request object is reused, so the earlier success must be overwritten.
    HttpClientResponse broken = StoreReply(200, "<Nothing/>");
    copy.ParseResponse(broken);
    EXPECT_TRUE(copy.response.IsError());
    EXPECT_EQ(copy.response.GetErrorCode(), SE_HTTP_CLIENT_ERROR);
}

TEST_F(GSRequestTest, AComposeSendsItsComponentsInOrderAndReadsTheCount) {
    GSComposeObjectsRequest compose("whole", {"a", "b<&"});
    EXPECT_EQ(compose.ComposeDocument(),
              "<ComposeRequest>\n\t<Component>\n\t\t<Name>a</Name>\n\t</Component>\n"
              "\t<Component>\n\t\t<Name>b&lt;&amp;</Name>\n\t</Component>\n</ComposeRequest>\n");
    const HttpRequest http = compose.MakeHttpRequest(Bucket());
    EXPECT_EQ(http.url.GetQueryString(), "compose=");
    EXPECT_EQ(SentHeader(http, "Content-Type"), "application/octet-stream");
    HttpClientResponse reply = StoreReply(200, "");
    // The count is read from a reply header, as the body is empty. The tag keeps its quotes here,
    // while the copy and head replies have theirs removed.
    reply.headers = {{"ETag", "\"e1\""}, {"x-goog-component-count", "2"}};
    compose.ParseResponse(reply);
    EXPECT_EQ(compose.response.component_count, 2);
    EXPECT_EQ(compose.response.etag, "\"e1\"");

    // The same name 32 times over must give 32 components: duplicates are neither merged nor
    // dropped.
    std::vector<std::string> many(32, "p");
    GSComposeObjectsRequest full("whole", many);
    size_t components = 0;
    const std::string document = full.ComposeDocument();
    // The search resumes one character after the last hit, so an opening tag is counted once.
    // "</Component>" does not match because of its slash.
    for (size_t at = document.find("<Component>"); at != std::string::npos;
         at = document.find("<Component>", at + 1))
        ++components;
    EXPECT_EQ(components, 32u);
}

TEST_F(GSRequestTest, AListingAsksItsParametersAndReadsEntriesAndPrefixes) {
    struct Case {
        int32_t max_keys;
        const char* prefix;
        const char* delimiter;
        const char* query;
    };
    // Neither 1000 nor -1 sends max-keys, while 5 does. The delimiter is left out when empty, but
    // prefix is sent even then. Parameters appear in name order, whatever the order of the
    // constructor's arguments.
    const Case cases[] = {
        {1000, "", "", "prefix="},
        {-1, "p/", "/", "delimiter=%2F&prefix=p%2F"},
        {5, "", "", "max-keys=5&prefix="},
    };
    for (const Case& c : cases) {
        GSListObjectsRequest list(c.prefix, c.max_keys, c.delimiter);
        EXPECT_EQ(list.MakeHttpRequest(Bucket()).url.GetQueryString(), c.query);
    }

    GSListObjectsRequest list("photos/", -1, "/");
    HttpClientResponse page = StoreReply(
        200, Listing("false", "",
                     "<Contents><Key>photos/a.jpg</Key><ETag>\"e\"</ETag>"
                     "<LastModified>2020-01-02T03:04:05.678Z</LastModified><Size>12</Size>"
                     "</Contents><CommonPrefixes><Prefix>photos/2019/</Prefix></CommonPrefixes>"));
    EXPECT_TRUE(list.ParseResponse(page));
    // Objects and common prefixes share one list. A prefix loses its trailing slash and has an
    // empty tag and a time of -1, which is how a caller tells it from an object.
    ASSERT_EQ(list.response.entries.size(), 2u);
    EXPECT_EQ(list.response.entries[0].name, "photos/a.jpg");
    EXPECT_EQ(list.response.entries[0].etag, "e");
    EXPECT_EQ(list.response.entries[0].modification_time, 1577934245);
    EXPECT_EQ(list.response.entries[0].size, 12u);
    EXPECT_EQ(list.response.entries[1].name, "photos/2019");
    EXPECT_EQ(list.response.entries[1].etag, "");
    EXPECT_EQ(list.response.entries[1].modification_time, -1);
}

TEST_F(GSRequestTest, AllPagesAreFollowedAndAMarkerThatLoopsEndsTheListing) {
    // With -1 every page is wanted, so ParseResponse returns false while another request is needed
    // and true once the listing is over.
    GSListObjectsRequest list("", -1, "");
    const std::string key = "<Contents><Key>k</Key><ETag>x</ETag></Contents>";
    HttpClientResponse first = StoreReply(200, Listing("true", "<NextMarker>m1</NextMarker>", key));
    EXPECT_FALSE(list.ParseResponse(first));
    EXPECT_NE(list.MakeHttpRequest(Bucket()).url.GetQueryString().find("marker=m1"),
              std::string::npos);
    // An empty "IsTruncated" counts as truncated too.
    HttpClientResponse second = StoreReply(200, Listing("", "<NextMarker>m2</NextMarker>", key));
    EXPECT_FALSE(list.ParseResponse(second));
    HttpClientResponse last = StoreReply(200, Listing("false", "", key));
    EXPECT_TRUE(list.ParseResponse(last));
    // Entries pile up over the three pages, and the key repeated on each page is kept three times.
    EXPECT_EQ(list.response.entries.size(), 3u);
    EXPECT_EQ(list.response.next_marker, "");

    list.Reset();
    EXPECT_EQ(list.MakeHttpRequest(Bucket()).url.GetQueryString(), "prefix=");
    EXPECT_TRUE(list.response.entries.empty());

    // Two ways to make no progress: a truncated page with an empty marker, and one that repeats
    // the marker just used. The limit of three pages keeps the test from spinning if neither is
    // noticed.
    for (const char* marker : {"", "m1"}) {
        GSListObjectsRequest looping("", -1, "");
        const std::string body =
            Listing("true", std::string("<NextMarker>") + marker + "</NextMarker>", key);
        bool finished = false;
        for (int page = 0; page < 3 && !finished; ++page) {
            HttpClientResponse reply = StoreReply(200, body);
            finished = looping.ParseResponse(reply);
        }
        EXPECT_TRUE(finished) << marker;
        EXPECT_TRUE(looping.response.IsError());
        // Entries gathered before the failure are dropped, so a caller cannot take a partial
        // listing for a complete one.
        EXPECT_TRUE(looping.response.entries.empty());
    }

    // A positive max_keys asks for a single page, so even a truncated reply finishes it. The
    // marker is handed to the caller and not put into this request's own query.
    GSListObjectsRequest one("", 1, "");
    HttpClientResponse truncated =
        StoreReply(200, Listing("true", "<NextMarker>n</NextMarker>", key));
    EXPECT_TRUE(one.ParseResponse(truncated));
    EXPECT_EQ(one.response.next_marker, "n");
    EXPECT_EQ(one.MakeHttpRequest(Bucket()).url.GetQueryString(), "max-keys=1&prefix=");
}

TEST_F(GSRequestTest, HeadRepliesGiveTheirSizeTimeAndTag) {
    GSHeadObjectRequest head("k");
    HttpClientResponse reply = StoreReply(200, "");
    reply.headers = {{"ETag", "\"abc\""},
                     {"Last-Modified", "Thu, 02 Jan 2020 03:04:05 GMT"},
                     {"Content-Type", "application/directory"}};
    reply.content_length = -1;
    head.ParseResponse(reply);
    EXPECT_EQ(head.response.etag, "abc");
    EXPECT_EQ(head.response.size, -1);
    EXPECT_EQ(head.response.modification_time, 1577934245);
    EXPECT_EQ(head.response.content_type, "application/directory");
    // The same request object reads a second reply, so the time from the first must not survive. A
    // 404 is reported as code 2, not as the status itself.
    HttpClientResponse missing = StoreReply(404, "");
    missing.content_length = 0;
    head.ParseResponse(missing);
    EXPECT_EQ(head.response.GetErrorCode(), 2);
    EXPECT_EQ(head.response.modification_time, -1);
}

// A hundred thousand entries in one reply are read whole, and one over the
// reader's size bound is refused before it is parsed.
TEST_F(GSRequestTest, AListingOfAHundredThousandEntriesIsReadAndAnOversizedOneRefused) {
    std::string body = "<ListBucketResult><IsTruncated>false</IsTruncated>";
    for (int i = 0; i < 100000; ++i) {
        // The size equals the index, so checking the last entry also shows that order is kept.
        // LastModified is absent, and the entries must still be accepted.
        body += "<Contents><Key>k" + std::to_string(i) + "</Key><ETag>e</ETag><Size>" +
                std::to_string(i) + "</Size></Contents>";
    }
    body += "</ListBucketResult>";
    GSListObjectsRequest list("", -1, "");
    HttpClientResponse reply = StoreReply(200, body);
    EXPECT_TRUE(list.ParseResponse(reply));
    ASSERT_EQ(list.response.entries.size(), 100000u);
    EXPECT_EQ(list.response.entries[99999].size, 99999u);

    std::string huge = "<ListBucketResult><IsTruncated>false</IsTruncated>";
    // Spaces between the elements keep the XML well formed, so only the size of the body can cause
    // the refusal.
    huge += std::string(CloudXmlDocument::kMaxBodyBytes, ' ') + "</ListBucketResult>";
    GSListObjectsRequest refused("", -1, "");
    HttpClientResponse oversized = StoreReply(200, huge);
    EXPECT_TRUE(refused.ParseResponse(oversized));
    EXPECT_TRUE(refused.response.IsError());
    EXPECT_TRUE(refused.response.entries.empty());
}

}  // namespace
