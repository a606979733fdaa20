#include "sync/http/http_request_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr char kCookie[] = "GUID_AB_8888";

struct HttpRequestReaderRead {
    HttpRequestReader::Result result;
    size_t taken;
};

// Feeds the text whole, or one byte at a time with `split`; both must agree.
HttpRequestReaderRead FeedAll(HttpRequestReader& reader, const std::string& text,
                              bool split = false) {
    size_t total = 0;
    HttpRequestReader::Result result = HttpRequestReader::Result::kNeedMore;
    while (total < text.size()) {
        const size_t step = split ? 1 : text.size() - total;
        size_t taken = 0;
        result = reader.Feed(text.data() + total, step, &taken);
        total += taken;
        if (result != HttpRequestReader::Result::kNeedMore || taken < step) break;
    }
    return {result, total};
}

using HttpRequestReaderResult = HttpRequestReader::Result;

TEST(HttpRequestReaderTest, RequestLinesAreAcceptedOrRefusedAsTheServerReadsThem) {
    struct Case {
        const char* head;
        HttpRequestReaderResult result;
        int32_t method;
        bool close;
    };
    const Case cases[] = {
        {"GET /gui/ HTTP/1.1\r\n\r\n", HttpRequestReaderResult::kComplete, kHttpGet, false},
        {"HEAD /api/x HTTP/1.1\r\n\r\n", HttpRequestReaderResult::kComplete, kHttpHead, false},
        {"DELETE /api/x HTTP/1.1\r\n\r\n", HttpRequestReaderResult::kComplete, kHttpDelete, false},
        {"OPTIONS /api/x HTTP/1.1\r\n\r\n", HttpRequestReaderResult::kComplete, kHttpOptions,
         false},
        {"GET /x HTTP/1.0\r\n\r\n", HttpRequestReaderResult::kComplete, kHttpGet, true},
        {"GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", HttpRequestReaderResult::kComplete,
         kHttpGet, false},
        {"GET /x HTTP/1.1\r\nconnection: close\r\n\r\n", HttpRequestReaderResult::kComplete,
         kHttpGet, true},
        // Bare line feeds end lines too.
        {"GET /x HTTP/1.1\n\n", HttpRequestReaderResult::kComplete, kHttpGet, false},
        {"get /x HTTP/1.1\r\n\r\n", HttpRequestReaderResult::kInvalid, 0, false},
        {"TRACE /x HTTP/1.1\r\n\r\n", HttpRequestReaderResult::kInvalid, 0, false},
        {"GET /x HTTP/2.0\r\n\r\n", HttpRequestReaderResult::kInvalid, 0, false},
        {"GET /x\r\n\r\n", HttpRequestReaderResult::kInvalid, 0, false},
        {"GET\r\n\r\n", HttpRequestReaderResult::kInvalid, 0, false},
    };
    for (const Case& c : cases) {
        for (bool split : {false, true}) {
            HttpRequestReader reader(kCookie);
            const HttpRequestReaderRead read = FeedAll(reader, c.head, split);
            EXPECT_EQ(read.result, c.result) << c.head << " split " << split;
            if (c.result != HttpRequestReaderResult::kComplete) continue;
            EXPECT_EQ(read.taken, strlen(c.head)) << c.head;
            EXPECT_EQ(reader.request().method, c.method) << c.head;
            EXPECT_EQ(reader.request().close, c.close) << c.head;
        }
    }
}

TEST(HttpRequestReaderTest, ANulByteInTheRequestLineMakesItInvalid) {
    HttpRequestReader reader(kCookie);
    const std::string head("GET /a\0b HTTP/1.1\r\n\r\n", 21);
    EXPECT_EQ(FeedAll(reader, head).result, HttpRequestReaderResult::kInvalid);
}

TEST(HttpRequestReaderTest, TheQueryGivesParametersAndARepeatedNameAList) {
    HttpRequestReader reader(kCookie);
    ASSERT_EQ(FeedAll(reader, "GET /gui/?a=1&a=2&b=x+y%21&c&d= HTTP/1.1\r\n\r\n").result,
              HttpRequestReaderResult::kComplete);
    const HttpServerRequest& request = reader.request();
    EXPECT_EQ(request.target, "/gui/?a=1&a=2&b=x+y%21&c&d=");
    EXPECT_STREQ(request.GetParam("a", 0), "1");
    EXPECT_STREQ(request.GetParam("a", 1), "2");
    EXPECT_EQ(request.GetParam("a", 2), nullptr);
    EXPECT_STREQ(request.GetParam("b"), "x y!");
    EXPECT_EQ(request.GetParam("b", 1), nullptr);
    // A pair without "=" is no parameter.
    EXPECT_EQ(request.GetParam("c"), nullptr);
    EXPECT_STREQ(request.GetParam("d"), "");
}

TEST(HttpRequestReaderTest, RangesAreReadWithTheirOpenBounds) {
    struct Case {
        const char* range;
        int64_t first;
        int64_t end;
    };
    const Case cases[] = {
        {"bytes=5-9", 5, 10},
        {"bytes=-100", -1, 101},
        {"bytes=100-", 100, -1},
        {"bytes=9-5", 9, 9},
    };
    for (const Case& c : cases) {
        HttpRequestReader reader(kCookie);
        const std::string head =
            std::string("GET /gui/a HTTP/1.1\r\nrange: ") + c.range + "\r\n\r\n";
        ASSERT_EQ(FeedAll(reader, head).result, HttpRequestReaderResult::kComplete) << c.range;
        EXPECT_TRUE(reader.request().has_range);
        EXPECT_EQ(reader.request().range_first, c.first) << c.range;
        EXPECT_EQ(reader.request().range_end, c.end) << c.range;
    }
    HttpRequestReader reader(kCookie);
    EXPECT_EQ(FeedAll(reader, "GET /x?callback=cb HTTP/1.1\r\nRange: items=1-2\r\n\r\n").result,
              HttpRequestReaderResult::kInvalid);
    // The query was read before the bad line: the JSONP answer can be given.
    EXPECT_STREQ(reader.request().GetParam("callback"), "cb");
}

TEST(HttpRequestReaderTest, BasicCredentialsAreDecodedAndOtherSchemesRefused) {
    struct Case {
        const char* header;
        HttpRequestReaderResult result;
        bool has;
        const char* user;
        const char* password;
    };
    const Case cases[] = {
        // admin:se:cret
        {"Authorization: Basic YWRtaW46c2U6Y3JldA==", HttpRequestReaderResult::kComplete, true,
         "admin", "se:cret"},
        {"authorization:\tbasic   YWRtaW46", HttpRequestReaderResult::kComplete, true, "admin", ""},
        {"Authorization: Bearer x", HttpRequestReaderResult::kInvalid, false, "", ""},
        {"Authorization: Basic", HttpRequestReaderResult::kInvalid, false, "", ""},
        // Not Base64, and Base64 without a colon: ignored.
        {"Authorization: Basic !!!", HttpRequestReaderResult::kComplete, true, "", ""},
        {"Authorization: Basic YWRtaW4=", HttpRequestReaderResult::kComplete, true, "", ""},
    };
    for (const Case& c : cases) {
        HttpRequestReader reader(kCookie);
        const std::string head = std::string("GET /gui/ HTTP/1.1\r\n") + c.header + "\r\n\r\n";
        ASSERT_EQ(FeedAll(reader, head).result, c.result) << c.header;
        if (c.result != HttpRequestReaderResult::kComplete) continue;
        EXPECT_EQ(reader.request().has_authorization, c.has) << c.header;
        EXPECT_EQ(reader.request().user_name, c.user) << c.header;
        EXPECT_EQ(reader.request().password, c.password) << c.header;
    }
}

TEST(HttpRequestReaderTest, TheSessionCookieMustBeAWellFormedIdentifier) {
    const std::string good = "0123456789abcdefABCD";
    struct Case {
        std::string header;
        HttpRequestReaderResult result;
        std::string id;
    };
    const Case cases[] = {
        {"Cookie: " + std::string(kCookie) + "=" + good, HttpRequestReaderResult::kComplete, good},
        {"Cookie: x=1; " + std::string(kCookie) + "=" + good + "; y=2",
         HttpRequestReaderResult::kComplete, good},
        {"Cookie: other=1", HttpRequestReaderResult::kComplete, ""},
        {"Cookie: " + std::string(kCookie) + "=" + good.substr(1),
         HttpRequestReaderResult::kInvalid, ""},
        {"Cookie: " + std::string(kCookie) + "=" + good + "x", HttpRequestReaderResult::kInvalid,
         ""},
        {"Cookie: " + std::string(kCookie) + "=0123456789abcdefAB-D",
         HttpRequestReaderResult::kInvalid, ""},
    };
    for (const Case& c : cases) {
        HttpRequestReader reader(kCookie);
        const std::string head = "GET /gui/ HTTP/1.1\r\n" + c.header + "\r\n\r\n";
        ASSERT_EQ(FeedAll(reader, head).result, c.result) << c.header;
        if (c.result == HttpRequestReaderResult::kComplete) {
            EXPECT_STREQ(reader.request().session_id.c_str(), c.id.c_str()) << c.header;
        }
    }
}

TEST(HttpRequestReaderTest, ABodyIsReadByItsLengthAndOnlyForMethodsThatCarryOne) {
    HttpRequestReader reader(kCookie);
    const std::string text =
        "POST /api/x HTTP/1.1\r\ncontent-length: 5\r\nContent-Type: application/json\r\n\r\n"
        "{\"a\"}GET /next";
    for (bool split : {false, true}) {
        reader.Reset();
        const HttpRequestReaderRead read = FeedAll(reader, text, split);
        ASSERT_EQ(read.result, HttpRequestReaderResult::kComplete);
        EXPECT_EQ(read.taken, text.size() - 9);
        EXPECT_EQ(reader.request().body, "{\"a\"}");
        EXPECT_EQ(reader.request().content_type, "application/json");
    }
    // No length: complete at once with an empty body.
    reader.Reset();
    ASSERT_EQ(FeedAll(reader, "POST /gui/?action=x HTTP/1.1\r\n\r\n").result,
              HttpRequestReaderResult::kComplete);
    EXPECT_TRUE(reader.request().body.empty());
    // A GET's length is not read as its body.
    reader.Reset();
    const HttpRequestReaderRead get =
        FeedAll(reader, "GET /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(get.result, HttpRequestReaderResult::kComplete);
    EXPECT_EQ(get.taken, 38u);
}

TEST(HttpRequestReaderTest, BoundsAndBrokenLengthsAreRefusedWithTheirStatus) {
    struct Case {
        std::string text;
        int status;
    };
    std::string many_headers = "GET /x HTTP/1.1\r\n";
    for (int i = 0; i < 101; ++i) many_headers += "X-A: b\r\n";
    std::string many_params = "GET /x?";
    for (int i = 0; i < 1001; ++i) many_params += "a=1&";
    const Case cases[] = {
        {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", 414},
        // Too long before any line end arrived.
        {"GET /" + std::string(9000, 'a'), 414},
        {"GET /x HTTP/1.1\r\nX-A: " + std::string(9000, 'b') + "\r\n\r\n", 431},
        {many_headers, 431},
        {many_params + " HTTP/1.1\r\n\r\n", 400},
        {"POST /api/x HTTP/1.1\r\nContent-Length: -5\r\n\r\n", 400},
        {"POST /api/x HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", 400},
        {"POST /api/x HTTP/1.1\r\nContent-Length: 1e3\r\n\r\n", 400},
        {"POST /api/x HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", 400},
        {"POST /api/x HTTP/1.1\r\nContent-Length: 1073741824\r\n\r\n", 413},
    };
    for (const Case& c : cases) {
        for (bool split : {false, true}) {
            HttpRequestReader reader(kCookie);
            const HttpRequestReaderRead read = FeedAll(reader, c.text, split);
            EXPECT_EQ(read.result, HttpRequestReaderResult::kRefused) << c.text.substr(0, 60);
            EXPECT_EQ(reader.refused_status(), c.status) << c.text.substr(0, 60);
            EXPECT_TRUE(reader.request().close);
        }
    }
}

TEST(HttpRequestReaderTest, MultipartFieldsBecomeParameters) {
    const std::string body =
        "preamble\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"first\"\r\n"
        "\r\n"
        "one\r\n"
        "--XyZ\r\n"
        "content-disposition: form-data; NAME=list; filename=\"f.txt\"\r\n"
        "Content-Type: text/plain\r\n"
        "\r\n"
        "a\r\nb\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"list\"\r\n"
        "\r\n" +
        std::string("c\0d", 3) +
        "\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data\r\n"
        "\r\n"
        "nameless\r\n"
        "--XyZ--\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"after\"\r\n\r\nlate\r\n";
    const std::string head =
        "POST /gui/?action=x HTTP/1.1\r\nContent-Type: multipart/form-data; "
        "boundary=XyZ  \r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n";
    HttpRequestReader reader(kCookie);
    ASSERT_EQ(FeedAll(reader, head + body).result, HttpRequestReaderResult::kComplete);
    const HttpServerRequest& request = reader.request();
    EXPECT_EQ(request.content_type, "multipart/form-data");
    EXPECT_EQ(request.boundary, "XyZ");
    EXPECT_STREQ(request.GetParam("action"), "x");
    EXPECT_STREQ(request.GetParam("first"), "one");
    EXPECT_STREQ(request.GetParam("list", 0), "a\r\nb");
    EXPECT_STREQ(request.GetParam("list", 1), "c");
    EXPECT_EQ(request.GetParam("after"), nullptr);
    EXPECT_EQ(request.params.GetCount(), 3u);
}

TEST(HttpRequestReaderTest, ABadBoundaryLeavesTheBodyWithoutFields) {
    const std::string body =
        "--other\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--other--";
    HttpRequestReader reader(kCookie);
    const std::string text =
        "POST /gui/ HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(FeedAll(reader, text).result, HttpRequestReaderResult::kComplete);
    EXPECT_EQ(reader.request().params.GetCount(), 0u);
    EXPECT_EQ(reader.request().body, body);
}

TEST(HttpRequestReaderTest, AResetReaderReadsTheNextRequestAfresh) {
    HttpRequestReader reader(kCookie);
    ASSERT_EQ(FeedAll(reader, "GET /a?x=1 HTTP/1.0\r\nRange: bytes=1-2\r\nHost: h\r\n\r\n").result,
              HttpRequestReaderResult::kComplete);
    reader.Reset();
    ASSERT_EQ(FeedAll(reader, "GET /b HTTP/1.1\r\n\r\n").result,
              HttpRequestReaderResult::kComplete);
    EXPECT_EQ(reader.request().target, "/b");
    EXPECT_EQ(reader.request().GetParam("x"), nullptr);
    EXPECT_FALSE(reader.request().has_range);
    EXPECT_FALSE(reader.request().has_host);
    EXPECT_FALSE(reader.request().close);
}

}  // namespace
