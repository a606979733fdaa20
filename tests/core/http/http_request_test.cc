#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "sync/core/http/http_client.h"
#include "sync/settings/sync_error.h"

namespace {

std::string BodyText(const HttpRequest& request) {
    return std::string(request.body.begin(), request.body.end());
}

TEST(HttpRequestTest, TheHostHeaderNamesThePortOnlyWhenItIsNotTheSchemesDefault) {
    struct Case {
        const char* url;
        const char* host;
    } cases[] = {
        {"https://Host.Example:443/a", "Host: host.example"},
        {"http://host.example:443/a", "Host: host.example:443"},
        {"https://host.example:80/a", "Host: host.example:80"},
        {"http://host.example/a", "Host: host.example"},
        {"https://[::1]:8443/", "Host: [::1]:8443"},
    };
    for (const Case& c : cases) {
        HttpRequest request(HTTP_GET, c.url);
        EXPECT_EQ(request.headers, std::vector<std::string>{c.host}) << c.url;
    }
}

TEST(HttpRequestTest, CredentialsInTheUrlBecomeABasicAuthorization) {
    HttpRequest with(HTTP_GET, "https://user:pa%40ss@host.example/x");
    // Base64 of "user:pa%40ss".
    EXPECT_EQ(with.headers, (std::vector<std::string>{"Host: host.example",
                                                      "Authorization: Basic dXNlcjpwYSU0MHNz"}));
    HttpRequest without(HTTP_GET, "https://host.example/x");
    EXPECT_FALSE(without.HasHeader("Authorization"));
}

TEST(HttpRequestTest, HeadersAreReplacedExactlyAndFoundByPrefixInAnyCase) {
    HttpRequest request(HTTP_GET, "http://h/");
    request.SetHeader("X-A", "1");
    request.SetHeader("X-B", "2");
    request.SetHeader("X-A", "3");
    EXPECT_EQ(request.headers, (std::vector<std::string>{"Host: h", "X-B: 2", "X-A: 3"}));
    // Another letter case is another header for replacement.
    request.SetHeader("x-b", "4");
    EXPECT_EQ(request.headers.size(), 4u);
    request.RemoveHeader("X-B");
    EXPECT_EQ(request.headers, (std::vector<std::string>{"Host: h", "X-A: 3", "x-b: 4"}));
    EXPECT_TRUE(request.HasHeader("x-a"));
    EXPECT_TRUE(request.HasHeader("X"));
    EXPECT_FALSE(request.HasHeader("X-A: 3"));
    EXPECT_FALSE(request.HasHeader("Range"));
    // The automatic headers can be replaced when written the same way.
    request.SetHeader("Host", "other");
    EXPECT_EQ(request.headers.back(), "Host: other");
}

TEST(HttpRequestTest, RangesAreInclusiveAndOpenEnded) {
    EXPECT_EQ(HttpRequest::FormatByteRange(-1, 10), "");
    EXPECT_EQ(HttpRequest::FormatByteRange(100, -1), "bytes=100-");
    EXPECT_EQ(HttpRequest::FormatByteRange(0, 99), "bytes=0-99");
    HttpRequest request(HTTP_GET, "http://h/");
    request.SetRange(100, -1);
    EXPECT_EQ(request.headers.back(), "Range: bytes=100-");
    request.SetRange(0, 99);
    EXPECT_EQ(request.headers.back(), "Range: bytes=0-99");
    EXPECT_EQ(request.headers.size(), 2u);
    request.SetRange(-1, -1);
    EXPECT_FALSE(request.HasHeader("Range"));
}

TEST(HttpRequestTest, OtherMethodsCarryEncodedParametersInTheQuery) {
    HttpRequest request(HTTP_GET, "https://host.example/path?x=1");
    request.AddParam("a b", "1&2");
    request.AddParam("c", "");
    EXPECT_EQ(request.url.GetPathAndQuery(), "/path?x=1&a%20b=1%262&c=");
    request.AddParam("a b", "z");
    EXPECT_EQ(request.url.GetPathAndQuery(), "/path?x=1&a%20b=z&c=");
    EXPECT_TRUE(request.body.empty());
    EXPECT_TRUE(request.form_fields.empty());
    EXPECT_EQ(request.GetUrl(), "/path");
}

TEST(HttpRequestTest, APostSendsTheWholeSortedFormWithItsLengthAndType) {
    HttpRequest request(HTTP_POST, "https://proxy.example/base/get.php");
    request.AddParam("b", "2");
    request.AddParam("a", "1");
    EXPECT_EQ(BodyText(request), "a=1&b=2");
    EXPECT_EQ(request.headers,
              (std::vector<std::string>{"Host: proxy.example", "Content-Length: 7",
                                        "Content-Type: application/x-www-form-urlencoded"}));

    const char bytes[] = {'\x00', '\xff', 'z'};
    request.AddParam("identity", bytes, sizeof(bytes));
    request.AddParam("a", "C A&B=C");
    EXPECT_EQ(BodyText(request), "a=C%20A%26B%3DC&b=2&identity=%00%FFz");
    EXPECT_EQ(request.form_fields.at("a"), "C%20A%26B%3DC");
    EXPECT_EQ(request.url.ToString(), "https://proxy.example/base/get.php");
    EXPECT_EQ(request.headers,
              (std::vector<std::string>{"Host: proxy.example", "Content-Length: 36",
                                        "Content-Type: application/x-www-form-urlencoded"}));
}

TEST(HttpRequestTest, BodiesSetTheirLengthAndOnlyANamedType) {
    HttpRequest raw(HTTP_PUT, "http://h/");
    raw.SetBody(ByteVector("abc", 3), HTTP_CONTENT_NONE);
    EXPECT_EQ(raw.headers, (std::vector<std::string>{"Host: h", "Content-Length: 3"}));
    // An empty body on a request without one changes nothing.
    HttpRequest empty(HTTP_PUT, "http://h/");
    empty.SetBody(ByteVector(), HTTP_CONTENT_JSON);
    EXPECT_EQ(empty.headers.size(), 1u);

    HttpRequest json(HTTP_POST, "http://h/");
    json.SetJsonBody("{}");
    EXPECT_EQ(json.headers.back(), "Content-Type: application/json");
    EXPECT_THROW(json.SetBody(ByteVector("x", 1), 9), std::out_of_range);

    EXPECT_EQ(HttpRequest(HTTP_LIST, "http://h/").GetMethodName(), "LIST");
    EXPECT_EQ(HttpRequest(HTTP_DELETE, "http://h/").GetMethodName(), "DELETE");
    EXPECT_EQ(HttpRequest(17, "http://h/").GetMethodName(), "UNKNOWN");
}

TEST(HttpRequestTest, AMovedRequestLeavesItsSourceEmpty) {
    HttpRequest request(HTTP_POST, "http://h/p?q=1");
    request.AddParam("a", "1");
    HttpRequest moved(std::move(request));
    EXPECT_EQ(BodyText(moved), "a=1");
    EXPECT_EQ(moved.url.GetPathAndQuery(), "/p?q=1");
    // NOLINTBEGIN(bugprone-use-after-move): the state a move leaves is the point.
    EXPECT_TRUE(request.headers.empty());
    EXPECT_TRUE(request.form_fields.empty());
    EXPECT_TRUE(request.body.empty());
    EXPECT_TRUE(request.url.params.empty());
    // NOLINTEND(bugprone-use-after-move)
}

TEST(HttpClientResponseTest, ErrorsAndRetriesAreClassifiedByStatusAndCode) {
    struct Case {
        int32_t status;
        int32_t error;
        bool is_error;
        bool retryable;
    } cases[] = {
        {0, SE_SHUTTING_DOWN, true, false},
        {200, SE_HTTP_CLIENT_ERROR, true, true},
        {503, 0, true, true},
        {500, 0, true, true},
        {599, 0, true, true},
        {429, 0, true, true},
        {400, 0, true, true},
        {408, 0, true, true},
        {423, 0, true, true},
        {404, 0, true, false},
        {401, 0, true, false},
        {204, 0, false, false},
        {200, 0, false, false},
        {304, 0, true, false},
        {100, 0, true, false},
        {200, SE_NET_REQUEST_RESTART, true, true},
        {600, 0, true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HttpClientResponse::IsError(c.status, c.error), c.is_error)
            << c.status << " " << c.error;
        EXPECT_EQ(HttpClientResponse::IsRetryable(c.status, c.error), c.retryable)
            << c.status << " " << c.error;
    }
    HttpClientResponse response;
    response.status = 200;
    EXPECT_FALSE(response.IsError());
    response.MarkFailed();
    EXPECT_EQ(response.error, SE_NET_REQUEST_RESTART);
    EXPECT_TRUE(response.IsRetryable());
}

TEST(HttpClientResponseTest, HeadersAreFoundInAnyLetterCase) {
    HttpClientResponse response(SE_NET_RESTART);
    EXPECT_EQ(response.error, SE_NET_RESTART);
    EXPECT_EQ(response.status, 0);
    EXPECT_EQ(response.content_length, 0);
    response.headers = {{"Content-Length", "12"}, {"X-Twice", "1"}, {"x-twice", "2"}};
    EXPECT_EQ(response.GetHeader("content-length"), "12");
    EXPECT_EQ(response.GetHeader("X-TWICE"), "1");
    EXPECT_EQ(response.GetHeader("Content-Type"), "");
    EXPECT_EQ(response.GetHeader("Content"), "");
}

}  // namespace
