#define VUDI_FUZZ_REPLAY 1
#include "sync/http/http_reply_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "fuzz/http_reply_fuzz.cc"
#include "sync/settings/sync_error.h"
#include "tests/support/fuzz_seed_replay.h"
#include "tests/util/zip/zip_test_bytes.h"

namespace {

std::string Gzip(const std::string& text) {
    return zip_test::Deflate(text, 16 + MAX_WBITS);
}

struct Result {
    HttpReplyReader::Step step;
    HttpClientResponse response;
    size_t pending;
};

// Feeds the reply in pieces of `piece` bytes until the reader is done or
// failed; `close` then ends the connection as an orderly close would.
Result Read(const std::string& reply, size_t piece, bool close = false, bool head = false) {
    HttpReplyReader reader;
    reader.Start(head);
    HttpReplyReader::Step step = HttpReplyReader::kNeedMore;
    for (size_t at = 0; at < reply.size() && step == HttpReplyReader::kNeedMore; at += piece) {
        const size_t take = std::min(piece, reply.size() - at);
        step = reader.Feed(reinterpret_cast<const uint8_t*>(reply.data()) + at, take);
    }
    if (close && step == HttpReplyReader::kNeedMore) {
        reader.Finish(0, std::string());
        step = reader.state() == HttpReplyReader::kFailed ? HttpReplyReader::kError
                                                          : HttpReplyReader::kDone;
    }
    return Result{step, std::move(reader.response), reader.pending()};
}

std::string Body(const HttpClientResponse& response) {
    return std::string(response.body.begin(), response.body.end());
}

TEST(HttpReplyReaderTest, RepliesReadTheSameInPiecesOfAnySize) {
    const std::string gzipped = Gzip(std::string(20000, 'z') + "end");
    const struct {
        const char* name;
        std::string reply;
        bool close;
        std::string body;
    } cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, "hello"},
        {"chunked with extensions",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;a=b\r\nWiki\r\n5 ; c\r\npedia\r\n"
         "0\r\n\r\n",
         false, "Wikipedia"},
        // Complete once the announced bytes are in, without a close.
        {"gzip with a length",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
             std::to_string(gzipped.size()) + "\r\n\r\n" + gzipped,
         false, std::string(20000, 'z') + "end"},
        {"gzip chunked",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
             [&] {
                 char size[16];
                 std::snprintf(size, sizeof(size), "%zx", gzipped.size());
                 return std::string(size);
             }() +
             "\r\n" + gzipped + "\r\n0\r\n\r\n",
         false, std::string(20000, 'z') + "end"},
        {"until close", "HTTP/1.0 200 OK\r\n\r\nall of it", true, "all of it"},
        {"zero length wins over chunked",
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n", false, ""},
        {"204 without length", "HTTP/1.1 204 No Content\r\n\r\n", false, ""},
    };
    for (const auto& c : cases) {
        for (size_t piece : {size_t{1}, size_t{3}, size_t{64}, c.reply.size()}) {
            Result result = Read(c.reply, piece, c.close);
            EXPECT_EQ(result.step, HttpReplyReader::kDone) << c.name << " " << piece;
            EXPECT_EQ(result.response.error, 0) << c.name << " " << result.response.error_text;
            EXPECT_EQ(Body(result.response), c.body) << c.name << " " << piece;
        }
    }
}

// Bodies of several MiB, as downloads bring them, keep every byte in order
// whatever the pieces, and what follows a reply stays for the next one.
TEST(HttpReplyReaderTest, LongBodiesKeepTheirBytesAndWhatFollowsThem) {
    std::string body(6 * 1024 * 1024 + 7, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7919 >> 5);
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < body.size(); at += 100000) {
        const size_t length = std::min<size_t>(100000, body.size() - at);
        char size[16];
        std::snprintf(size, sizeof(size), "%zx", length);
        chunked += std::string(size) + "\r\n" + body.substr(at, length) + "\r\n";
    }
    chunked += "0\r\n\r\n";
    const std::string next = "HTTP/1.1 204 No";
    for (const std::string& reply :
         {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
          chunked}) {
        for (size_t piece : {size_t{4093}, size_t{65536}, reply.size() + next.size()}) {
            Result result = Read(reply + next, piece);
            ASSERT_EQ(result.step, HttpReplyReader::kDone) << piece;
            EXPECT_EQ(result.response.error, 0) << result.response.error_text;
            EXPECT_TRUE(Body(result.response) == body) << piece;
            // The rest of the piece that completed the reply.
            const size_t fed = (reply.size() + piece - 1) / piece * piece;
            EXPECT_EQ(result.pending, std::min(fed, reply.size() + next.size()) - reply.size())
                << piece;
        }
    }
    // A body only the close ends stops at the reader's bound, however the
    // bytes come.
    for (size_t piece : {size_t{1}, size_t{64}}) {
        HttpReplyReader reader(10);
        reader.Start(false);
        const std::string reply = "HTTP/1.1 200 OK\r\n\r\n" + std::string(64, 'x');
        HttpReplyReader::Step step = HttpReplyReader::kNeedMore;
        for (size_t at = 0; at < reply.size() && step == HttpReplyReader::kNeedMore; at += piece)
            step = reader.Feed(reinterpret_cast<const uint8_t*>(reply.data()) + at,
                               std::min(piece, reply.size() - at));
        EXPECT_EQ(step, HttpReplyReader::kError) << piece;
        EXPECT_EQ(reader.failure(), "reply body too large") << piece;
    }
}

TEST(HttpReplyReaderTest, TheHeadIsReadAsWrittenAndOddLinesArePassedOver) {
    Result result = Read(
        "HTTP/1.1 404 Not Found here\r\nServer: test\r\nNoSpace:x\r\nEmpty: \r\n"
        "content-length: 2\r\nX-Twice: 1\r\nX-Twice: 2\r\n\r\nno",
        5);
    ASSERT_EQ(result.step, HttpReplyReader::kDone);
    EXPECT_EQ(result.response.status, 404);
    EXPECT_EQ(result.response.status_text, "Not Found here");
    EXPECT_EQ(result.response.content_length, 2);
    EXPECT_EQ(result.response.headers.size(), 4u);
    EXPECT_EQ(result.response.GetHeader("NoSpace"), "");
    EXPECT_EQ(Body(result.response), "no");

    // A HEAD reply has no body whatever its length says; what follows is the
    // next reply's.
    Result head = Read("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nHTTP/1.1", 100, false, true);
    EXPECT_EQ(head.step, HttpReplyReader::kDone);
    EXPECT_TRUE(head.response.body.empty());
    EXPECT_EQ(head.pending, 8u);
    // Its length may be that of an object far past the body's bound: the
    // reply stands, with that length.
    Result large = Read("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n", 100, false, true);
    EXPECT_EQ(large.step, HttpReplyReader::kDone);
    EXPECT_EQ(large.response.error, 0);
    EXPECT_EQ(large.response.content_length, 1073741824);
    EXPECT_TRUE(large.response.body.empty());
    // The reply has no length: a 200 waits for the close.
    EXPECT_EQ(Read("HTTP/1.1 200 OK\r\n\r\nabc", 100).step, HttpReplyReader::kNeedMore);
}

TEST(HttpReplyReaderTest, EndsTooEarlyOrOutOfBoundsGiveTheirCodes) {
    const struct {
        const char* name;
        std::string reply;
        bool close;
        int32_t error;
        const char* text;
    } cases[] = {
        {"nothing", "", true, SE_HTTP_CLIENT_INCOMPLETE_HEADER, "Incomplete HTTP header"},
        {"head cut", "HTTP/1.1 200 OK\r\nContent-Le", true, SE_HTTP_CLIENT_INCOMPLETE_HEADER,
         "Incomplete HTTP header"},
        {"body cut", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", true,
         SE_HTTP_CLIENT_INCOMPLETE_BODY, "Incomplete HTTP response body"},
        {"chunks cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", true,
         SE_HTTP_CLIENT_INCOMPLETE_BODY, "Incomplete HTTP response body"},
        {"no reason", "HTTP/1.1 200\r\n", false, SE_HTTP_CLIENT_ERROR, "invalid http reply"},
        {"version 2", "HTTP/2 200 OK\r\n", false, SE_HTTP_CLIENT_ERROR, "invalid http reply"},
        {"code too long", "HTTP/1.1 12345678901 OK\r\n", false, SE_HTTP_CLIENT_ERROR,
         "invalid http reply"},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false,
         SE_HTTP_CLIENT_ERROR, "invalid http reply"},
        {"length with letters", "HTTP/1.1 200 OK\r\nContent-Length: 12ab\r\n\r\n", false,
         SE_HTTP_CLIENT_ERROR, "invalid http reply"},
        {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 999999999999\r\n\r\n", false,
         SE_HTTP_CLIENT_ERROR, "reply body too large"},
        {"chunk size overflow",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffffffffff\r\n", false,
         SE_HTTP_CLIENT_ERROR, "reply body too large"},
        {"no chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n", false,
         SE_HTTP_CLIENT_ERROR, "invalid transfer encoding"},
        {"other coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n", false,
         SE_HTTP_CLIENT_ERROR, "invalid transfer encoding"},
        {"long line", "HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'a'), false,
         SE_HTTP_CLIENT_ERROR, "invalid http reply"},
        {"damaged gzip",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd", false,
         SE_HTTP_CLIENT_ERROR, "invalid gzip body"},
    };
    for (const auto& c : cases) {
        Result result = Read(c.reply, 7, c.close);
        EXPECT_NE(result.step, HttpReplyReader::kNeedMore) << c.name;
        EXPECT_EQ(result.response.error, c.error) << c.name;
        EXPECT_EQ(result.response.error_text, c.text) << c.name;
    }
    // Many short header lines end at the bound of the whole head.
    std::string many = "HTTP/1.1 200 OK\r\n";
    while (many.size() < HttpReplyReader::kMaxHeadBytes + 100) many += "X-H: 1234567890\r\n";
    EXPECT_EQ(Read(many, 4096).response.error_text, "invalid http reply");
    // A gzip body that inflates past 5 MiB is refused.
    const std::string bomb = Gzip(std::string(HttpReplyReader::kMaxInflatedBytes + 1, 'b'));
    Result big = Read("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                          std::to_string(bomb.size()) + "\r\n\r\n" + bomb,
                      65536);
    EXPECT_EQ(big.response.error_text, "invalid gzip body");
    EXPECT_TRUE(big.response.body.empty());
}

TEST(HttpReplyFuzzReplayTest, EverySeedCompletesOrFails) {
    ExpectEverySeedReaches("http_reply_fuzz", HttpReplyFuzzOne, {&g_reply_complete});
}

}  // namespace
