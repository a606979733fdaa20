// How S3 requests are addressed, dated, hashed and signed, and how their
// replies are read, without a server.
#include "sync/cloud/s3/requests/s3_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sync/cloud/s3/requests/s3_multipart_requests.h"
#include "sync/cloud/s3/requests/s3_object_requests.h"
#include "sync/cloud/util/cloud_reply.h"
#include "sync/settings/sync_error.h"
#include "sync/util/util_helpers.h"
#include "tests/cloud/signed_request_support.h"

namespace {

// Endpoint and region are left to the caller because together they decide the host. The region
// also enters the signature's credential scope, and the protocol becomes the URL scheme.
S3Credentials Credentials(const std::string& endpoint, const std::string& region) {
    S3Credentials credentials;
    credentials.access_id = "AKID";
    credentials.access_secret = "SECRET";
    credentials.bucket = "bucket";
    credentials.region = region;
    credentials.endpoint = endpoint;
    credentials.protocol = "https";
    return credentials;
}

TEST(S3RequestTest, TheEndpointChoosesTheUrlForm) {
    struct Case {
        const char* endpoint;
        const char* region;
        const char* key;
        const char* url;
        const char* host;
    };
    // The default endpoint puts the bucket into the host name, with the region added for eu-west-1
    // but not for us-east-1. Another endpoint is used as it stands, port included, and the bucket
    // becomes the first part of the path.
    const Case cases[] = {
        {kDefaultS3Endpoint, "us-east-1", "", "https://bucket.s3.amazonaws.com/",
         "bucket.s3.amazonaws.com"},
        {kDefaultS3Endpoint, "eu-west-1", "dir/a b+c",
         "https://bucket.s3-eu-west-1.amazonaws.com/dir/a%20b%2Bc",
         "bucket.s3-eu-west-1.amazonaws.com"},
        {"127.0.0.1:9000", "us-east-1", "dir/x", "https://127.0.0.1:9000/bucket/dir/x",
         "127.0.0.1:9000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        S3GetObjectRequest request(c.key, 0, 0);
        const HttpRequest http = request.MakeHttpRequest(Credentials(c.endpoint, c.region));
        EXPECT_EQ(http.url.ToString(), c.url);
        EXPECT_EQ(SentHeader(http, "Host"), c.host);
        // The region must be in the signing scope even when the URL does not show it, as in the
        // first and last cases.
        EXPECT_NE(SentHeader(http, "Authorization").find("/" + std::string(c.region) + "/s3/"),
                  std::string::npos);
    }
}

TEST(S3RequestTest, ABodylessRequestIsDatedHashedAndSignedWithoutAContentType) {
    SetCachedWallSeconds(1369353600);  // 2013-05-24 00:00:00 UTC
    S3DeleteObjectRequest request("k");
    const HttpRequest http = request.MakeHttpRequest(Credentials("127.0.0.1:9000", "us-east-1"));
    // There is no fixture to restore the clock, so it is refreshed as soon as the request is built
    // and before the checks. The date is already fixed in the headers by then.
    RefreshCachedClocks();
    EXPECT_EQ(http.GetMethodName(), "DELETE");
    EXPECT_EQ(SentHeader(http, "x-amz-date"), "20130524T000000Z");
    EXPECT_EQ(SentHeader(http, "x-amz-content-sha256"), kEmptyPayloadHash);
    EXPECT_EQ(SentHeader(http, "Content-Length"), "0");
    EXPECT_EQ(SentHeader(http, "Content-Type"), "<none>");
    // A result of 0 from find means the header begins with this text. The list of signed headers
    // is in alphabetical order, and the digest after "Signature=" is not compared.
    EXPECT_EQ(SentHeader(http, "Authorization")
                  .find("AWS4-HMAC-SHA256 Credential=AKID/20130524/us-east-1/s3/aws4_request, "
                        "SignedHeaders=content-length;host;x-amz-content-sha256;x-amz-date, "
                        "Signature="),
              0u);
    // The authorization is the last line and not itself signed.
    EXPECT_EQ(http.headers.back().find("Authorization: "), 0u);
}

TEST(S3RequestTest, RangesParametersAndBodiesAreSigned) {
    // Offset 100 and length 50 end at 100 + 50 - 1 = 149, as the last byte of a range is
    // inclusive. A length of 0, as in the request further down, sends no Range.
    S3GetObjectRequest ranged("k", 100, 50);
    const HttpRequest get = ranged.MakeHttpRequest(Credentials("h:1", "us-east-1"));
    EXPECT_EQ(SentHeader(get, "Range"), "bytes=100-149");
    EXPECT_NE(SentHeader(get, "Authorization").find("host;range;"), std::string::npos);
    S3GetObjectRequest whole("k", 0, 0);
    EXPECT_EQ(SentHeader(whole.MakeHttpRequest(Credentials("h:1", "us-east-1")), "Range"),
              "<none>");

    // The slash in the upload id must be encoded as %2F, because it stands in the query; in a
    // key's path a slash stays as it is.
    S3UploadPartRequest part("big", 7, "U/1", ByteVector("hello", 5));
    const HttpRequest put = part.MakeHttpRequest(Credentials("h:1", "us-east-1"));
    EXPECT_EQ(put.url.GetQueryString(), "partNumber=7&uploadId=U%2F1");
    EXPECT_EQ(SentHeader(put, "Content-Length"), "5");
    EXPECT_EQ(SentHeader(put, "Content-Type"), "application/octet-stream");
    // The hash is taken over the five bytes of the body. A request with a body also gets a
    // Content-Type, and that header is signed along with the others.
    EXPECT_EQ(SentHeader(put, "x-amz-content-sha256"),
              "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
    EXPECT_NE(SentHeader(put, "Authorization").find("content-length;content-type;host;"),
              std::string::npos);
    EXPECT_EQ(std::string(put.body.begin(), put.body.end()), "hello");
    // The part keeps its bytes: a retry sends them again.
    EXPECT_EQ(part.MakeHttpRequest(Credentials("h:1", "us-east-1")).body, put.body);

    // A POST without a body still states a length of 0, and its parameter without a value is
    // written with a trailing "=".
    S3InitMultipartUploadRequest init("big");
    const HttpRequest post = init.MakeHttpRequest(Credentials("h:1", "us-east-1"));
    EXPECT_EQ(post.GetMethodName(), "POST");
    EXPECT_EQ(post.url.GetQueryString(), "uploads=");
    EXPECT_TRUE(post.body.empty());
    EXPECT_EQ(SentHeader(post, "Content-Length"), "0");
}

TEST(S3RequestTest, ParametersStaySortedAndOnePerName) {
    S3ListObjectsRequest request("a/", 5, "/");
    request.AddParam("Z", "1");
    // The constructor already set max-keys to 5, so this replaces the value and does not add a
    // second parameter of that name.
    request.AddParam("max-keys", "6");
    std::vector<std::string> names;
    for (const auto& [name, value] : request.GetParams()) names.push_back(name);
    // The order is by byte value, so the capital "Z" comes before the lower-case names. Signature
    // Version 4 signs the query in sorted order, so an unsorted one would not match.
    EXPECT_EQ(names, (std::vector<std::string>{"Z", "delimiter", "max-keys", "prefix"}));
    EXPECT_EQ(request.GetParam("max-keys"), "6");
    request.RemoveParam("Z");
    EXPECT_EQ(request.GetParams().size(), 3u);
    // A page of 1000 is the service's own: no parameter.
    S3ListObjectsRequest full("", 1000, "");
    // A parameter that is present but empty would also read as an empty string, so the count that
    // follows backs this check up.
    EXPECT_EQ(full.GetParam("max-keys"), "");
    EXPECT_EQ(full.GetParams().size(), 1u);
}

TEST(S3RequestTest, CopiesNameTheirEncodedSourceInTheBucket) {
    S3CopyObjectRequest copy("to", "from dir/a b");
    const HttpRequest http = copy.MakeHttpRequest(Credentials("h:1", "us-east-1"));
    // The source has no slash before the bucket, unlike the Google copy request, which starts with
    // one.
    EXPECT_EQ(SentHeader(http, "x-amz-copy-source"), "bucket/from%20dir/a%20b");
    // The last two arguments are offset and length: 0 and 5242880 make the inclusive range
    // 0-5242879.
    S3UploadPartCopyRequest part("to", 1, "U", "src", 0, 5242880);
    const HttpRequest part_http = part.MakeHttpRequest(Credentials("h:1", "us-east-1"));
    EXPECT_EQ(SentHeader(part_http, "x-amz-copy-source-range"), "bytes=0-5242879");
    EXPECT_EQ(SentHeader(part_http, "x-amz-copy-source"), "bucket/src");
}

TEST(S3RequestTest, TheCompletionBodyIsTheTabIndentedPartList) {
    std::vector<S3PartInfo> parts(2);
    parts[0].part_number = 1;
    parts[0].etag = "\"e1\"";
    parts[1].part_number = 2;
    parts[1].etag = "e2&";
    // The text is compared byte for byte, down to the tabs and the two closing newlines. Tags go
    // in with their quotes, escaped as &quot;, and an ampersand becomes &amp;.
    EXPECT_EQ(S3CompleteMultipartUploadRequest::BuildBody(parts),
              "<CompleteMultipartUpload>\n\t<Part>\n\t\t<PartNumber>1</PartNumber>\n"
              "\t\t<ETag>&quot;e1&quot;</ETag>\n\t</Part>\n\t<Part>\n"
              "\t\t<PartNumber>2</PartNumber>\n\t\t<ETag>e2&amp;</ETag>\n\t</Part>\n"
              "</CompleteMultipartUpload>\n\n");
    // Without parts the root element closes itself instead of opening and closing around nothing.
    EXPECT_EQ(S3CompleteMultipartUploadRequest::BuildBody({}), "<CompleteMultipartUpload/>\n\n");
}

TEST(S3RequestTest, HeaderRepliesAreReadWhateverTheirStatus) {
    HttpClientResponse found = StoreReply(200, "");
    found.content_length = 1234;
    found.headers = {{"ETag", "\"abc\""},
                     {"Content-Type", "text/plain"},
                     {"Last-Modified", "Fri, 24 May 2013 00:00:00 GMT"}};
    S3HeadObjectRequest head("k");
    // True means that no further request is needed, not that the request succeeded. The 404 and
    // the 500 below return true as well, and the outcome has to be read from the response.
    EXPECT_TRUE(head.ParseResponse(found));
    EXPECT_EQ(head.response.size, 1234);
    EXPECT_EQ(head.response.etag, "abc");
    EXPECT_EQ(head.response.content_type, "text/plain");
    EXPECT_EQ(head.response.modification_time, 1369353600);

    // A missing key: 404, nothing else; a time that is no time reads as none.
    HttpClientResponse missing = StoreReply(404, "");
    missing.content_length = -1;
    missing.headers = {{"ETag", "\"x\""}, {"Last-Modified", "yesterday"}};
    // The request object still holds the first reply's values, so size and time must both fall
    // back to -1.
    EXPECT_TRUE(head.ParseResponse(missing));
    EXPECT_EQ(head.response.GetErrorCode(), 2);
    EXPECT_EQ(head.response.size, -1);
    EXPECT_EQ(head.response.modification_time, -1);

    S3UploadPartRequest part("k", 7, "U", ByteVector("hello", 5));
    HttpClientResponse uploaded = StoreReply(200, "");
    uploaded.headers = {{"ETag", "\"\""}};
    EXPECT_TRUE(part.ParseResponse(uploaded));
    // The reply carries only the tag. Number and size come from the request, 7 and the five bytes
    // of "hello", so that the result can go straight into a completion list.
    EXPECT_EQ(part.response.part.part_number, 7u);
    EXPECT_EQ(part.response.part.size, 5u);
    EXPECT_EQ(part.response.part.etag, "\"\"");  // two characters: kept
    HttpClientResponse refused = StoreReply(500, "");
    EXPECT_TRUE(part.ParseResponse(refused));
    // After a failure the part is all zeros again, and nothing of the earlier success remains to
    // be mistaken for an uploaded part.
    EXPECT_EQ(part.response.part.part_number, 0u);
    EXPECT_EQ(part.response.part.size, 0u);
}

TEST(S3RequestTest, TimesOfTheServicesShapesAreReadAndOthersAreNone) {
    using s3_values::HttpTime;
    using s3_values::IsoTime;
    EXPECT_EQ(IsoTime("2013-05-24T00:00:00Z", false), 1369353600);
    EXPECT_EQ(IsoTime("2013-05-24T00:00:00.250Z", false), 1369353600);
    // The flag asks for rounding up: a quarter second past the full second gives the next second,
    // where the call above drops the fraction.
    EXPECT_EQ(IsoTime("2013-05-24T00:00:00.250Z", true), 1369353601);
    EXPECT_EQ(HttpTime("Fri, 24 May 2013 00:00:00 GMT"), 1369353600);
    // In turn: nothing, no time, no closing Z, a dot without digits, a five-digit year, a year too
    // late, a year too early, ten fraction digits, and a month and day that do not exist. Each
    // must give -1 and not some other time.
    for (const char* wrong :
         {"", "2013-05-24", "2013-05-24T00:00:00", "2013-05-24T00:00:00.Z", "99999-05-24T00:00:00Z",
          "3013-05-24T00:00:00Z", "1010-01-02T03:04:05.1Z", "2013-05-24T00:00:00.1234567890Z",
          "2013-13-45T00:00:00Z"}) {
        EXPECT_EQ(IsoTime(wrong, false), -1) << wrong;
    }
    // The zone has to be GMT: the same date with another zone is refused, not read as if it were
    // GMT.
    for (const char* wrong : {"", "Fri, 24 May 9999 00:00:00 GMT", "Fri, 24 May 2013 00:00:00 XYZ",
                              "Fri, 24 May 2013", "yesterday"}) {
        EXPECT_EQ(HttpTime(wrong), -1) << wrong;
    }
}

TEST(S3RequestTest, ListingsReadEveryEntryAndEndOnTheirLastPage) {
    // The first entry's tag has its quotes written as entities, which must be decoded before they
    // can be stripped. The second has an unreadable time and size.
    const std::string page =
        "<?xml version=\"1.0\"?><ListBucketResult "
        "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><IsTruncated>False</IsTruncated>"
        "<NextMarker>n1</NextMarker>"
        "<Contents><Key>dir/a</Key><LastModified>2013-05-24T00:00:00.900Z</LastModified>"
        "<ETag>&quot;e&quot;</ETag><Size>12</Size></Contents>"
        "<Contents><Key>dir/b</Key><LastModified>never</LastModified><ETag>x</ETag>"
        "<Size>lots</Size></Contents>"
        "<CommonPrefixes><Prefix>dir/sub/</Prefix></CommonPrefixes></ListBucketResult>";
    S3ListObjectsRequest one("dir/", 1, "/");
    HttpClientResponse reply = StoreReply(200, page);
    // "False" is not "false": one page asked for, its next marker kept.
    EXPECT_TRUE(one.ParseResponse(reply));
    // Asking for one key does not trim the reply: both objects and the prefix are kept.
    ASSERT_EQ(one.response.entries.size(), 3u);
    EXPECT_EQ(one.response.entries[0].etag, "e");
    EXPECT_EQ(one.response.entries[0].modification_time, 1369353600);
    EXPECT_EQ(one.response.entries[0].size, 12u);
    // A bad time or size does not spoil the listing; the fields fall back to -1 and 0 and the
    // entry stays.
    EXPECT_EQ(one.response.entries[1].modification_time, -1);
    EXPECT_EQ(one.response.entries[1].size, 0u);
    EXPECT_EQ(one.response.entries[2].key, "dir/sub");
    EXPECT_EQ(one.response.entries[2].etag, "");
    EXPECT_EQ(one.response.entries[2].modification_time, -1);
    EXPECT_EQ(one.response.next_marker, "n1");

    // Every page: the marker goes into the next request.
    S3ListObjectsRequest all("dir/", -1, "/");
    HttpClientResponse again = StoreReply(200, page);
    // The same page that finished the request above is not the end here, because -1 asks for every
    // page and this one counts as truncated.
    EXPECT_FALSE(all.ParseResponse(again));
    EXPECT_EQ(all.GetParam("marker"), "n1");
    // The same marker a second time would loop: an error instead.
    HttpClientResponse repeated = StoreReply(200, page);
    EXPECT_TRUE(all.ParseResponse(repeated));
    EXPECT_TRUE(all.response.IsError());
    EXPECT_EQ(all.response.GetErrorCode(), SE_HTTP_CLIENT_ERROR);
    EXPECT_TRUE(all.response.entries.empty());
    EXPECT_FALSE(repeated.IsError());  // not retried
    // Reset clears the marker and the error together, so the request can start again from the
    // first page.
    all.Reset();
    EXPECT_EQ(all.GetParam("marker"), "");
    EXPECT_FALSE(all.response.IsError());
}

TEST(S3RequestTest, RepliesThatAreNotTheirXmlBecomeRetriedFailures) {
    // In turn: an empty body, one cut inside a tag, a listing without IsTruncated, a wrong root,
    // an entry with only a key, a run of "<" and very deep nesting.
    const std::string bodies[] = {
        "",
        "<ListBucketResult><IsTruncated>false</IsTr",
        "<ListBucketResult></ListBucketResult>",
        "<Other><IsTruncated>false</IsTruncated></Other>",
        "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>a</Key>"
        "</Contents></ListBucketResult>",
        std::string(40, '<'),
        [] {
            std::string deep;
            // The 5000 elements are never closed. The "/>" inside the attribute value must not be
            // taken for the end of an empty element, which would hide the depth.
            for (int i = 0; i < 5000; ++i) deep += "<a x='/>'>";
            return deep;
        }(),
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body.substr(0, 60));
        S3ListObjectsRequest list("", -1, "");
        HttpClientResponse reply = StoreReply(200, body);
        EXPECT_TRUE(list.ParseResponse(reply));
        EXPECT_TRUE(list.response.IsError());
        EXPECT_EQ(list.response.GetErrorCode(), SE_HTTP_CLIENT_ERROR);
        EXPECT_TRUE(list.response.entries.empty());
        // ParseResponse marks the reply itself as failed and retryable, as well as setting the
        // error on the response. The reply is therefore passed as a variable that can be changed.
        EXPECT_TRUE(reply.IsError() && reply.IsRetryable());
    }
    S3InitMultipartUploadRequest init("k");
    HttpClientResponse broken = StoreReply(200, "<InitiateMultipartUploadResult>");
    EXPECT_TRUE(init.ParseResponse(broken));
    EXPECT_TRUE(init.response.IsError());
    EXPECT_TRUE(init.response.upload_id.empty());
    // A completion answered 200 with an error document is no success.
    S3CompleteMultipartUploadRequest complete("k", "U", {});
    HttpClientResponse inner = StoreReply(200, "<Error><Code>InternalError</Code></Error>");
    EXPECT_TRUE(complete.ParseResponse(inner));
    EXPECT_TRUE(complete.response.IsError());
}

// One page of 1,000 keys (or uploads) named after the page, the next page's
// marker in it unless it is the last.
std::string ListingPage(const char* root, int page, bool last) {
    // The root name decides which kind of listing the page is, so one builder serves both the
    // object and the upload requests.
    std::string body = std::string("<?xml version=\"1.0\"?><") + root + "><IsTruncated>" +
                       (last ? "false" : "true") + "</IsTruncated>";
    if (!last) {
        const std::string next = "p" + std::to_string(page + 1);
        // Object listings continue from NextMarker and upload listings from a key marker and an
        // upload id marker. All three are written, whichever root is used.
        body += "<NextMarker>" + next + "</NextMarker><NextKeyMarker>" + next +
                "</NextKeyMarker><NextUploadIdMarker>u</NextUploadIdMarker>";
    }
    for (int n = 0; n < 1000; ++n) {
        // Numbering runs on over the pages so that keys do not repeat: page 2, entry 5 gives
        // "dir/k2005".
        const std::string key = "dir/k" + std::to_string(page * 1000 + n);
        body += "<Contents><Key>" + key +
                "</Key><LastModified>2013-05-24T00:00:00.900Z</LastModified><ETag>e</ETag>"
                "<Size>1</Size></Contents><Upload><Key>" +
                key + "</Key><UploadId>u</UploadId><Initiated>x</Initiated></Upload>";
    }
    return body + "</" + root + ">";
}

TEST(S3RequestTest, AListingStopsAtItsBoundAsAFailureThatIsNotRetried) {
    // The division relies on the bound being a multiple of 1000. With a remainder the exact count
    // checked below would not be reached.
    const int pages = static_cast<int>(cloud_reply::kMaxListingEntries / 1000);
    // A folder of exactly the bound is listed whole.
    S3ListObjectsRequest whole("dir/", -1, "/");
    for (int page = 0; page < pages; ++page) {
        HttpClientResponse reply =
            StoreReply(200, ListingPage("ListBucketResult", page, page == pages - 1));
        // Only the last page may finish the listing. The page number is printed on failure to show
        // where it stopped early.
        ASSERT_EQ(whole.ParseResponse(reply), page == pages - 1) << page;
    }
    EXPECT_FALSE(whole.response.IsError());
    EXPECT_EQ(whole.response.entries.size(), cloud_reply::kMaxListingEntries);

    // One page more is asked for no more: the listing fails, holding nothing,
    // and the reply is no failure to try again.
    S3ListObjectsRequest objects("dir/", -1, "/");
    S3ListMultipartUploadsRequest uploads("dir/");
    for (int page = 0; page < pages; ++page) {
        HttpClientResponse object_reply =
            StoreReply(200, ListingPage("ListBucketResult", page, false));
        HttpClientResponse upload_reply =
            StoreReply(200, ListingPage("ListMultipartUploadsResult", page, false));
        // The last page brings the total to the bound and still claims to be truncated. That claim
        // is the difference from the listing above, which succeeds with the same number of
        // entries.
        const bool bound = page == pages - 1;
        ASSERT_EQ(objects.ParseResponse(object_reply), bound) << page;
        ASSERT_EQ(uploads.ParseResponse(upload_reply), bound) << page;
        if (!bound) continue;
        // The replies stay free of error, since marking them would have a listing of this size
        // fetched again only to fail at the same point. The error is set on the responses alone.
        EXPECT_FALSE(object_reply.IsError());
        EXPECT_FALSE(upload_reply.IsError());
    }
    EXPECT_TRUE(objects.response.IsError());
    EXPECT_EQ(objects.response.GetErrorCode(), SE_HTTP_CLIENT_ERROR);
    EXPECT_TRUE(objects.response.entries.empty());
    EXPECT_TRUE(uploads.response.IsError());
    EXPECT_TRUE(uploads.response.uploads.empty());
}

}  // namespace
