// How both Azure services' requests are addressed and signed with Shared
// Key, without a server: the published scheme's string, the two URL forms,
// what an empty body, a body, a range and repeated parameters sign as.
#include "sync/cloud/util/azure_shared_key.h"

#include <gtest/gtest.h>

#include <string>

#include "sync/cloud/azure-files/requests/af_requests.h"
#include "sync/cloud/azure/requests/az_blob_requests.h"
#include "sync/util/util_helpers.h"
#include "tests/cloud/signed_request_support.h"

namespace {

// Every date and signature expected below rests on this instant, so changing it means updating the
// x-ms-date texts as well.
const int64_t kExampleTime = 1797056616;  // Sat, 12 Dec 2026 06:23:36 UTC

AfCredentials Share(const std::string& endpoint) {
    AfCredentials credentials;
    credentials.account = "acct";
    credentials.key = "a2V5LWJ5dGVz";
    credentials.container = "share";
    credentials.endpoint = endpoint;
    return credentials;
}

// Requests take their x-ms-date from the cached wall clock, so pinning it makes the signed strings
// constant. TearDown refreshes the clocks so the pinned time does not reach tests that run later
// in the same process.
class AzureSharedKeyTest : public ::testing::Test {
protected:
    void SetUp() override { SetCachedWallSeconds(kExampleTime); }
    void TearDown() override { RefreshCachedClocks(); }
};

TEST_F(AzureSharedKeyTest, TheWorkedDeleteSignsItsFifteenLines) {
    AfDeleteFileRequest request("dir/a b.txt", 1);
    const HttpRequest http = request.MakeHttpRequest(Share(kDefaultAzureFilesEndpointSuffix));
    // The slash inside the file path is escaped like any other reserved character, and the signed
    // resource below repeats that escaped form.
    EXPECT_EQ(http.url.ToString(), "https://acct.file.core.windows.net/share/dir%2Fa%20b.txt");
    // The method and eleven standard header lines, all empty here, make twelve lines; two x-ms
    // headers and the resource bring it to fifteen. Content-Length is sent as 0 but signs as an
    // empty line.
    const std::string expected =
        "DELETE\n\n\n\n\n\n\n\n\n\n\n\n"
        "x-ms-date:Sat, 12 Dec 2026 06:23:36 GMT\n"
        "x-ms-version:2019-07-07\n"
        "/acct/share/dir%2Fa%20b.txt";
    EXPECT_EQ(AzureStringToSign(http, "acct", true), expected);
    EXPECT_EQ(SentHeader(http, "Authorization"),
              "SharedKey acct:" + AzureSharedKeySignature("a2V5LWJ5dGVz", expected));
    EXPECT_EQ(SentHeader(http, "Content-Length"), "0");
    EXPECT_EQ(SentHeader(http, "Content-Type"), "<none>");
}

TEST_F(AzureSharedKeyTest, AFurtherListingPageSignsItsMarkerAmongTheSortedParameters) {
    AfListFilesRequest request("dir", "", -1);
    // Added last, yet it must sign between comp and restype, because the parameters are signed in
    // name order. Its value signs unescaped, with the space kept.
    request.AddParam("marker", "m 2");
    const HttpRequest http = request.MakeHttpRequest(Share(kDefaultAzureFilesEndpointSuffix));
    const std::string text = AzureStringToSign(http, "acct", true);
    EXPECT_NE(text.find("\n/acct/share/dir\ncomp:list\nmarker:m 2\nrestype:directory"),
              std::string::npos)
        << text;
    // The last 17 characters are exactly "restype:directory", so neither a newline nor another
    // parameter may follow it.
    EXPECT_EQ(text.substr(text.size() - 17), "restype:directory");
}

TEST_F(AzureSharedKeyTest, TheSignatureIsTheBase64OfTheHmacUnderTheDecodedKey) {
    // HMAC-SHA256 of "what do ya want for nothing?" under "Jefe" (RFC 4231).
    EXPECT_EQ(AzureSharedKeySignature("SmVmZQ==", "what do ya want for nothing?"),
              "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM=");
    // A key that is not Base64 signs as the empty key, without a crash.
    EXPECT_EQ(AzureSharedKeySignature("***", "x"), AzureSharedKeySignature("", "x"));
}

TEST_F(AzureSharedKeyTest, TheEndpointChoosesTheUrlForm) {
    struct Case {
        const char* endpoint;
        const char* path;
        const char* url;
        const char* resource;
    };
    // Only the exact lower-case suffix puts the account in the host name. Another spelling or an
    // address with a port puts it first in the path, and the signed resource then names it twice:
    // once as its own prefix and once from the path.
    const Case cases[] = {
        {"file.core.windows.net", "", "https://acct.file.core.windows.net/share/", "/acct/share/"},
        {"File.core.windows.net", "", "https://file.core.windows.net/acct/share/",
         "/acct/acct/share/"},
        {"127.0.0.1:10000", "a/b c%d", "https://127.0.0.1:10000/acct/share/a%2Fb%20c%25d",
         "/acct/acct/share/a%2Fb%20c%25d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoint);
        AfDeleteFileRequest request(c.path, 1);
        const HttpRequest http = request.MakeHttpRequest(Share(c.endpoint));
        EXPECT_EQ(http.url.ToString(), c.url);
        const std::string text = AzureStringToSign(http, "acct", true);
        // These requests have no query parameters, so the resource is the whole text after the
        // last newline.
        EXPECT_EQ(text.substr(text.rfind('\n') + 1), c.resource);
    }
}

TEST_F(AzureSharedKeyTest, BodiesRangesAndRepeatedParametersAreSignedOnce) {
    AzCredentials credentials;
    credentials.account = "acct";
    credentials.key = "a2V5";
    credentials.container = "box";
    AzPutBlockRequest block("b", ByteVector("id", 2), ByteVector("0123456789", 10));
    // A repeated comp must not be doubled: the query and the signed resource below each hold it
    // once.
    block.AddParam("comp", "block");
    const HttpRequest put = block.MakeHttpRequest(credentials);
    EXPECT_EQ(SentHeader(put, "Content-Length"), "10");
    EXPECT_EQ(SentHeader(put, "Content-Type"), "application/octet-stream");
    EXPECT_EQ(SentHeader(put, "x-ms-version"), "2018-03-28");
    const std::string text = AzureStringToSign(put, "acct", false);
    // Cutting at the first x-ms- header leaves the method and the eleven standard header lines.
    // The body length 10 stands on the fourth line and the content type on the sixth.
    EXPECT_EQ(text.substr(0, text.find("x-ms-")),
              "PUT\n\n\n10\n\napplication/octet-stream\n\n\n\n\n\n\n");
    // The block id travels as Base64 with its "=" escaped to %3D, but is signed with the plain
    // "=".
    EXPECT_EQ(put.url.GetQueryString(), "blockid=aWQ%3D&comp=block");
    EXPECT_EQ(text.substr(text.find("/acct")), "/acct/box/b\nblockid:aWQ=\ncomp:block");

    // Offset 100 and length 50 give an inclusive last byte of 100 + 50 - 1 = 149. The range signs
    // on the twelfth line, the last before the x-ms headers.
    AzGetBlobRequest get("b", 100, 50);
    const HttpRequest ranged = get.MakeHttpRequest(credentials);
    EXPECT_EQ(SentHeader(ranged, "Range"), "bytes=100-149");
    const std::string ranged_text = AzureStringToSign(ranged, "acct", true);
    EXPECT_EQ(ranged_text.substr(0, ranged_text.find("x-ms-")),
              "GET\n\n\n\n\n\n\n\n\n\n\nbytes=100-149\n");
    // Offset and length both zero ask for the whole blob, so no Range header is sent.
    AzGetBlobRequest whole("b", 0, 0);
    EXPECT_EQ(SentHeader(whole.MakeHttpRequest(credentials), "Range"), "<none>");
}

TEST_F(AzureSharedKeyTest, EachSendCarriesItsOwnDateAndSignature) {
    // One request object is sent twice: date and signature must be made anew in MakeHttpRequest,
    // not kept from the first call. One second more on the clock turns 06:23:36 into 06:23:37.
    AfDeleteFileRequest request("f", 1);
    const HttpRequest first = request.MakeHttpRequest(Share("host:1"));
    SetCachedWallSeconds(kExampleTime + 1);
    const HttpRequest second = request.MakeHttpRequest(Share("host:1"));
    EXPECT_EQ(SentHeader(second, "x-ms-date"), "Sat, 12 Dec 2026 06:23:37 GMT");
    EXPECT_NE(SentHeader(first, "Authorization"), SentHeader(second, "Authorization"));
}

}  // namespace
