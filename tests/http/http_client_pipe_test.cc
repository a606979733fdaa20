#include "sync/http/http_client_pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_setting_id.h"
#include "tests/http/http_client_test_support.h"
#include "tests/net/network_test_support.h"

namespace {

std::string Pattern(size_t size) {
    std::string text;
    text.reserve(size);
    for (size_t i = 0; text.size() < size; ++i) text += "line " + std::to_string(i) + "\n";
    text.resize(size);
    return text;
}

class HttpClientPipeTest : public HttpClientTest {
protected:
    void SetUp() override {
        if (!httptest::HaveProgram("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
        small_ = Pattern(1000);
        large_ = Pattern(300000);
        httptest::WriteFile(dir_.Path("www/small.txt"), small_);
        httptest::WriteFile(dir_.Path("www/gzip/large.txt"), large_);
        httptest::WriteFile(dir_.Path("www/static/large.txt"), large_);
        ASSERT_TRUE(httptest::Run("gzip -k " + dir_.Path("www/static/large.txt")));
    }

    std::string small_;
    std::string large_;
};

TEST_F(HttpClientPipeTest, StatusHeadersAndBodyComeBackFromNginx) {
    httptest::Nginx nginx(dir_.path());
    ASSERT_TRUE(nginx.ok());
    HttpClientResponse ok = Get(nginx.Url("/small.txt"));
    EXPECT_EQ(ok.error, 0) << ok.error_text;
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.status_text, "OK");
    EXPECT_EQ(ok.content_length, 1000);
    EXPECT_EQ(ok.GetHeader("content-type"), "text/plain");
    EXPECT_EQ(ok.GetHeader("Server").substr(0, 5), "nginx");
    EXPECT_EQ(Text(ok.body), small_);

    // Error statuses and redirects come back as they are.
    HttpClientResponse missing = Get(nginx.Url("/none.txt"));
    EXPECT_EQ(missing.error, 0);
    EXPECT_EQ(missing.status, 404);
    EXPECT_TRUE(missing.IsError());
    HttpClientResponse moved = Get(nginx.Url("/moved"));
    EXPECT_EQ(moved.status, 301);
    EXPECT_NE(moved.GetHeader("Location").find("/small.txt"), std::string::npos);

    // A URL without a path asks for the root, which a server would refuse
    // as a malformed request line were the path left empty.
    httptest::WriteFile(dir_.Path("www/index.html"), "home");
    HttpClientResponse root = Get(nginx.Url(""));
    EXPECT_EQ(root.error, 0) << root.error_text;
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(Text(root.body), "home");
}

TEST_F(HttpClientPipeTest, ChunkedAndGzipBodiesDecode) {
    httptest::Nginx nginx(dir_.path());
    ASSERT_TRUE(nginx.ok());
    // nginx compresses on the fly: chunked, no length.
    HttpClientResponse chunked = Get(nginx.Url("/gzip/large.txt"));
    EXPECT_EQ(chunked.error, 0) << chunked.error_text;
    EXPECT_EQ(chunked.GetHeader("Transfer-Encoding"), "chunked");
    EXPECT_EQ(chunked.GetHeader("Content-Encoding"), "gzip");
    EXPECT_EQ(Text(chunked.body), large_);

    // A stored gzip file goes out with its length; on a kept connection the
    // reply is complete once those bytes are in, without waiting for a close.
    std::shared_ptr<HttpClientPipe> kept = NewPipe(true);
    for (int round = 0; round < 2; ++round) {
        HttpClientResponse stored =
            Exchange(kept, HttpRequest(HTTP_GET, nginx.Url("/static/large.txt")));
        EXPECT_EQ(stored.error, 0) << stored.error_text;
        EXPECT_EQ(stored.GetHeader("Content-Encoding"), "gzip");
        EXPECT_GT(stored.content_length, 0);
        EXPECT_LT(stored.content_length, static_cast<int64_t>(large_.size()));
        EXPECT_EQ(Text(stored.body), large_);
        EXPECT_EQ(PhaseOf(kept), HttpClientPipe::kIdle);
    }
}

TEST_F(HttpClientPipeTest, HeadAnd204CompleteAtTheHeadAndAKeptConnectionIsReused) {
    httptest::Nginx nginx(dir_.path());
    ASSERT_TRUE(nginx.ok());
    std::shared_ptr<HttpClientPipe> kept = NewPipe(true);
    HttpClientResponse head = Exchange(kept, HttpRequest(HTTP_HEAD, nginx.Url("/small.txt")));
    EXPECT_EQ(head.error, 0) << head.error_text;
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.content_length, 1000);
    EXPECT_TRUE(head.body.empty());
    EXPECT_TRUE(kept->IsReusable());
    // The next reply starts right after the head on the same connection.
    HttpClientResponse empty = Exchange(kept, HttpRequest(HTTP_GET, nginx.Url("/empty")));
    EXPECT_EQ(empty.status, 204);
    EXPECT_EQ(empty.error, 0);
    HttpClientResponse body = Exchange(kept, HttpRequest(HTTP_GET, nginx.Url("/small.txt")));
    EXPECT_EQ(Text(body.body), small_);
    EXPECT_EQ(PhaseOf(kept), HttpClientPipe::kIdle);

    // Without keep-alive the connection ends with its one exchange.
    std::shared_ptr<HttpClientPipe> single = NewPipe(false);
    EXPECT_EQ(Exchange(single, HttpRequest(HTTP_GET, nginx.Url("/small.txt"))).status, 200);
    EXPECT_EQ(PhaseOf(single), HttpClientPipe::kClosed);
    EXPECT_FALSE(single->IsReusable());
}

TEST_F(HttpClientPipeTest, TlsIsAcceptedOnlyForAChainOfATrustedAuthorityNamingTheHost) {
    ASSERT_TRUE(httptest::MakeTestCertificates(dir_.path()));
    httptest::Nginx good(dir_.path() + "", "server");
    ASSERT_TRUE(good.ok());
    // The certificate names both localhost and 127.0.0.1; a bare chroot has no
    // hosts file to resolve the name.
    const std::string url = std::string("https://") + net_test::LoopbackName() + ":" +
                            std::to_string(good.port()) + "/small.txt";

    // The test authority is no system authority.
    HttpClientResponse untrusted = Get(url);
    EXPECT_EQ(untrusted.error, SE_HTTP_CLIENT_INCOMPLETE_HEADER);
    EXPECT_EQ(untrusted.error_text, "Incomplete HTTP header");

    context_->settings->Set<std::string>(TS_net_http_ca_file, dir_.Path("ca.pem"));
    HttpClientResponse trusted = Get(url);
    EXPECT_EQ(trusted.error, 0) << trusted.error_text;
    EXPECT_EQ(Text(trusted.body), small_);
    HttpClientResponse by_address = Get(good.Url("/small.txt", true));
    EXPECT_EQ(by_address.error, 0) << by_address.error_text;
}

// A body read from its file goes out whole, slice after slice, over TLS; a
// file that ends before the length promised fails the exchange instead of
// passing a short body off as complete.
TEST_F(HttpClientPipeTest, ABodyFileGoesOutWholeAndAShortFileFailsTheExchange) {
    ASSERT_TRUE(httptest::MakeTestCertificates(dir_.path()));
    httptest::RecordingServer server(dir_.path(), "server", "done");
    ASSERT_NE(server.port(), 0);
    context_->settings->Set<std::string>(TS_net_http_ca_file, dir_.Path("ca.pem"));
    // Several whole slices and a short last one.
    const std::string body = Pattern(3 * HttpClientPipe::kBodySlice + 1234);
    httptest::WriteFile(dir_.Path("body.bin"), body);
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/upload";

    HttpRequest whole(HTTP_POST, url);
    whole.SetBodyFile(dir_.Path("body.bin"), body.size(), HTTP_CONTENT_OCTET_STREAM);
    HttpClientResponse sent = Exchange(NewPipe(false), std::move(whole));
    EXPECT_EQ(sent.error, 0) << sent.error_text;
    EXPECT_EQ(sent.status, 200);
    EXPECT_EQ(Text(sent.body), "done");
    const std::string received = server.Received();
    const size_t head_end = received.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_NE(received.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos);
    EXPECT_TRUE(received.compare(head_end + 4, std::string::npos, body) == 0)
        << "received " << received.size() - head_end - 4 << " body bytes of " << body.size();

    HttpRequest longer(HTTP_POST, url);
    longer.SetBodyFile(dir_.Path("body.bin"), body.size() + 10, HTTP_CONTENT_OCTET_STREAM);
    HttpClientResponse failed = Exchange(NewPipe(false), std::move(longer));
    EXPECT_EQ(failed.error, SE_HTTP_CLIENT_ERROR) << failed.error_text;
    EXPECT_EQ(server.Received(), received);
}

TEST_F(HttpClientPipeTest, ACertificateForAnotherNameOrAnExpiredOneIsRefused) {
    ASSERT_TRUE(httptest::MakeTestCertificates(dir_.path()));
    context_->settings->Set<std::string>(TS_net_http_ca_file, dir_.Path("ca.pem"));
    // Both are signed by the trusted test authority.
    for (const char* name : {"other", "expired"}) {
        SCOPED_TRACE(name);
        httptest::Nginx server(dir_.path(), name);
        ASSERT_TRUE(server.ok());
        for (const std::string& host :
             {std::string(net_test::LoopbackName()), std::string("127.0.0.1")}) {
            HttpClientResponse refused =
                Get("https://" + host + ":" + std::to_string(server.port()) + "/small.txt");
            EXPECT_EQ(refused.error, SE_HTTP_CLIENT_INCOMPLETE_HEADER) << host;
            EXPECT_EQ(refused.error_text, "Incomplete HTTP header") << host;
            EXPECT_EQ(refused.status, 0) << host;
        }
    }
}

TEST_F(HttpClientPipeTest, ARefusedPortEndsBeforeTheHeader) {
    HttpClientResponse refused =
        Get("http://127.0.0.1:" + std::to_string(httptest::FreePort()) + "/");
    EXPECT_EQ(refused.error, SE_HTTP_CLIENT_INCOMPLETE_HEADER);
    EXPECT_EQ(refused.error_text, "Incomplete HTTP header");
    EXPECT_EQ(refused.status, 0);
    // An invalid URL connects nowhere and ends the same way.
    HttpClientResponse invalid = Get("http://host:0/");
    EXPECT_EQ(invalid.error, SE_HTTP_CLIENT_INCOMPLETE_HEADER);
}

struct OddCase {
    const char* mode;
    int32_t error;
    const char* text;
    int32_t status;
    const char* body;
};

class HttpClientOddReplyTest : public HttpClientTest,
                               public ::testing::WithParamInterface<OddCase> {};

TEST_P(HttpClientOddReplyTest, GivesItsCodeAndText) {
    const OddCase& c = GetParam();
    httptest::OddServer server(c.mode);
    ASSERT_NE(server.port(), 0);
    context_->settings->Set<int>(TS_net_http_timeout, 1);
    std::shared_ptr<HttpClientPipe> pipe = NewPipe(true);
    HttpClientResponse response = Exchange(
        pipe, HttpRequest(HTTP_GET, "http://127.0.0.1:" + std::to_string(server.port()) + "/x"));
    EXPECT_EQ(response.error, c.error) << response.error_text;
    EXPECT_EQ(response.error_text, c.text);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(Text(response.body), c.body);
    // Whatever failed leaves a connection no one may use again.
    if (c.error != 0) {
        EXPECT_FALSE(pipe->IsReusable());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, HttpClientOddReplyTest,
    ::testing::Values(
        OddCase{"bad-status", SE_HTTP_CLIENT_ERROR, "invalid http reply", 0, ""},
        OddCase{"not-http", SE_HTTP_CLIENT_ERROR, "invalid http reply", 0, ""},
        OddCase{"silent", SE_HTTP_CLIENT_ERROR, "timeout", 0, ""},
        OddCase{"endless-header", SE_HTTP_CLIENT_ERROR, "timeout", 200, ""},
        OddCase{"cut", SE_HTTP_CLIENT_INCOMPLETE_BODY, "Incomplete HTTP response body", 200,
                "0123456789"},
        OddCase{"cut-chunked", SE_HTTP_CLIENT_INCOMPLETE_BODY, "Incomplete HTTP response body", 200,
                "hello"},
        OddCase{"huge-length", SE_HTTP_CLIENT_ERROR, "reply body too large", 200, ""},
        OddCase{"negative-length", SE_HTTP_CLIENT_ERROR, "invalid http reply", 200, ""},
        OddCase{"chunk-overflow", SE_HTTP_CLIENT_ERROR, "reply body too large", 200, ""},
        OddCase{"bad-encoding", SE_HTTP_CLIENT_ERROR, "invalid transfer encoding", 200, ""},
        OddCase{"chunk-extensions", 0, "", 200, "Wikipedia"},
        OddCase{"long-line", SE_HTTP_CLIENT_ERROR, "invalid http reply", 200, ""},
        OddCase{"many-headers", SE_HTTP_CLIENT_ERROR, "invalid http reply", 200, ""},
        OddCase{"no-length-close", 0, "", 200, "until the end"},
        OddCase{"no-content", 0, "", 204, ""}),
    [](const ::testing::TestParamInfo<OddCase>& info) {
        std::string name = info.param.mode;
        for (char& ch : name) {
            if (ch == '-') ch = '_';
        }
        return name;
    });

TEST_F(HttpClientTest, BytesBeyondTheAnnouncedBodyEndTheKeptConnection) {
    httptest::OddServer server("extra-bytes");
    ASSERT_NE(server.port(), 0);
    std::shared_ptr<HttpClientPipe> pipe = NewPipe(true);
    HttpClientResponse response = Exchange(
        pipe, HttpRequest(HTTP_GET, "http://127.0.0.1:" + std::to_string(server.port()) + "/"));
    EXPECT_EQ(response.error, 0);
    EXPECT_EQ(Text(response.body), "ok");
    EXPECT_TRUE(gates::WaitUntil([&] { return PhaseOf(pipe) == HttpClientPipe::kFailed; }));
}

TEST_F(HttpClientTest, CloseDropsTheCallbackAndAbortAnswersAtOnce) {
    httptest::OddServer server("silent");
    ASSERT_NE(server.port(), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    std::shared_ptr<HttpClientPipe> closed = NewPipe(true);
    std::shared_ptr<HttpClientPipe> aborted = NewPipe(true);
    std::atomic<int> closed_calls{0};
    int aborted_calls = 0;
    HttpClientResponse answer;
    loop_.RunAndWait([&] {
        closed->Send(HttpRequest(HTTP_GET, url), [&](HttpClientPipe*) { ++closed_calls; });
        aborted->Send(HttpRequest(HTTP_GET, url), [&](HttpClientPipe* done) {
            ++aborted_calls;
            answer = std::move(done->response);
        });
    });
    ASSERT_TRUE(gates::WaitUntil([&] { return PhaseOf(aborted) == HttpClientPipe::kExchange; }));
    loop_.RunAndWait([&] {
        // A second request while one is in flight is not taken.
        aborted->Send(HttpRequest(HTTP_GET, url), [&](HttpClientPipe*) { aborted_calls += 10; });
        closed->CloseConnection();
        aborted->Abort(SE_NET_RESTART);
        EXPECT_EQ(aborted_calls, 1);
    });
    EXPECT_EQ(answer.error, SE_NET_RESTART);
    EXPECT_EQ(answer.error_text, "aborted");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(closed_calls.load(), 0);
    EXPECT_EQ(aborted_calls, 1);
}

TEST(HttpClientMaskingTest, CredentialsNeverReachTheLog) {
    EXPECT_EQ(MaskedUrl(ParsedUrl("https://user:secret@host.example/p?q=1")),
              "https://***@host.example/p?q=1");
    EXPECT_EQ(MaskedUrl(ParsedUrl("https://host.example/p")), "https://host.example/p");
    EXPECT_EQ(MaskedHeaderLine("Authorization: Basic dXNlcjpwYXNz"), "Authorization: ***");
    EXPECT_EQ(MaskedHeaderLine("cookie: a=b"), "cookie: ***");
    EXPECT_EQ(MaskedHeaderLine("Host: h"), "Host: h");
}

}  // namespace
