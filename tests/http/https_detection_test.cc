// Telling a TLS client from a plain HTTP one on the web server's port, and
// handing a TLS connection's first bytes to its handler: hand-written record
// headers, real hellos of OpenSSL's client, and both kinds of client on one
// loopback port.
#include "sync/http/https_detection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sync/http/webui_config_values.h"
#include "tests/support/loopback.h"
#include "tests/support/memory_tls_client.h"
#include "tests/support/soft_assert.h"
#include "tests/support/temp_folder.h"

namespace {

// Exactly the probe's bytes on the heap, so a read past them is caught.
bool Probe(const std::vector<uint8_t>& bytes) {
    EXPECT_GE(bytes.size(), kHelloProbeBytes);
    std::unique_ptr<uint8_t[]> exact(new uint8_t[kHelloProbeBytes]);
    std::memcpy(exact.get(), bytes.data(), kHelloProbeBytes);
    return LooksLikeTlsClientHello(exact.get());
}

// Takes the characters without the terminating zero, as a plain client would put them on the wire.
std::vector<uint8_t> Text(const char* text) {
    return std::vector<uint8_t>(text, text + std::strlen(text));
}

// In the TLS rows the record length must hold the hello and its 4-byte handshake header: 0x00F4 is
// 244, which is 4 plus the hello's 0x0000F0, 240. A record longer than that still passes, as the
// 0x4000 row shows, but 0x4001 is over the limit. The hello that is too long claims 0x000E00, 3584
// bytes, inside a record of 16.
TEST(HttpsDetectionTest, RecordHeadersAreToldApart) {
    const struct {
        const char* name;
        // TLS rows are laid out as record type, two version bytes, 16-bit record length, handshake
        // type, 24-bit hello length and hello version. SSL 2.0 rows start with a length whose top
        // bit is set: 0x802E means 46, which is 9 fixed bytes, 0x15 (21) of ciphers, no session id
        // and 0x10 (16) of challenge. 0x802D gives 45, so the sum no longer fits. In 0xC009 the
        // sum does fit, 9 plus 0x4000, so that row fails on size alone.
        std::vector<uint8_t> bytes;
        bool expected;
    } cases[] = {
        {"TLS ClientHello of 240 bytes in a record of 244",
         {0x16, 0x03, 0x01, 0x00, 0xF4, 0x01, 0x00, 0x00, 0xF0, 0x03, 0x03},
         true},
        {"ServerHello", {0x16, 0x03, 0x01, 0x00, 0xF4, 0x02, 0x00, 0x00, 0xF0, 0x03, 0x03}, false},
        {"record of 0x4000",
         {0x16, 0x03, 0x01, 0x40, 0x00, 0x01, 0x00, 0x00, 0xF0, 0x03, 0x03},
         true},
        {"record of 0x4001",
         {0x16, 0x03, 0x01, 0x40, 0x01, 0x01, 0x00, 0x00, 0xF0, 0x03, 0x03},
         false},
        {"minor version 4",
         {0x16, 0x03, 0x04, 0x00, 0xF4, 0x01, 0x00, 0x00, 0xF0, 0x03, 0x03},
         true},
        {"minor version 5",
         {0x16, 0x03, 0x05, 0x00, 0xF4, 0x01, 0x00, 0x00, 0xF0, 0x03, 0x03},
         false},
        {"major version 2",
         {0x16, 0x02, 0x01, 0x00, 0xF4, 0x01, 0x00, 0x00, 0xF0, 0x03, 0x03},
         false},
        {"hello longer than its record",
         {0x16, 0x03, 0x01, 0x00, 0x10, 0x01, 0x00, 0x0E, 0x00, 0x03, 0x03},
         false},
        {"empty record", {0x16, 0x03, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x03}, false},
        {"application data record",
         {0x17, 0x03, 0x03, 0x00, 0xF4, 0x01, 0x00, 0x00, 0xF0, 0x03, 0x03},
         false},
        {"SSL 2.0 CLIENT-HELLO of 46 bytes",
         {0x80, 0x2E, 0x01, 0x00, 0x02, 0x00, 0x15, 0x00, 0x00, 0x00, 0x10},
         true},
        {"SSL 2.0 form with version 3.1",
         {0x80, 0x2E, 0x01, 0x03, 0x01, 0x00, 0x15, 0x00, 0x00, 0x00, 0x10},
         false},
        {"SSL 2.0 length one short",
         {0x80, 0x2D, 0x01, 0x00, 0x02, 0x00, 0x15, 0x00, 0x00, 0x00, 0x10},
         false},
        {"SSL 2.0 SERVER-HELLO",
         {0x80, 0x2E, 0x04, 0x00, 0x02, 0x00, 0x15, 0x00, 0x00, 0x00, 0x10},
         false},
        {"SSL 2.0 record over 0x4000",
         {0xC0, 0x09, 0x01, 0x00, 0x02, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00},
         false},
        {"plain GET", Text("GET /gui HTTP/1.1"), false},
        {"plain POST", Text("POST /gui/?token=x"), false},
        {"zeros", std::vector<uint8_t>(11, 0), false},
    };
    for (const auto& c : cases) {
        // Puts the row's name into a failure message, since the rows share one expectation line.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Probe(c.bytes), c.expected);
    }
}

TEST(HttpsDetectionTest, RealClientHellosAreRecognised) {
    for (int version : {0, TLS1_2_VERSION}) {
        SCOPED_TRACE(version);
        MemoryTlsClient client(false, version);
        // The client speaks first in TLS, so one step with no input is enough to produce its
        // hello.
        client.Step();
        std::string hello = client.Output();
        // ServeOne waits for this many bytes before it probes. A real hello that was shorter would
        // leave it waiting for bytes the client does not send until it is answered.
        ASSERT_GE(hello.size(), kHelloProbeBufferedBytes);
        EXPECT_TRUE(Probe(std::vector<uint8_t>(hello.begin(), hello.end())));
    }
}

// Links `bytes` as its own malloc'ed chunk.
void AppendChunk(ByteChunkQueue& queue, const std::string& bytes) {
    // The extra byte keeps the size above zero, because malloc(0) may return null.
    void* buffer = std::malloc(bytes.size() + 1);
    std::memcpy(buffer, bytes.data(), bytes.size());
    // The buffer itself goes into the queue, so it is not freed here.
    append_buffer(queue, buffer, bytes.size());
}

// The generated certificate and its file path are static state of HTTPSEncryptHandler, shared by
// every test in the process. Each test therefore points the path into its own folder and drops the
// certificate before and after it runs.
class HttpsHandoverTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        HTTPSEncryptHandler::SetGeneratedCertificateFile(dir_ + "/generated.pem");
        HTTPSEncryptHandler::ForgetGeneratedCertificate();
    }
    void TearDown() override {
        // The handler's static state is reset before the base class tears down the folder that the
        // path points into.
        HTTPSEncryptHandler::ForgetGeneratedCertificate();
        HTTPSEncryptHandler::SetGeneratedCertificateFile(std::string());
        TempFolderTest::TearDown();
    }

    // No certificate or key configured: the generated certificate serves.
    WebuiConfigValues no_certificate_;
};

TEST_F(HttpsHandoverTest, HandlerTakesEveryQueuedByteInOrder) {
    MemoryTlsClient client;
    client.Step();
    const std::string hello = client.Output();
    // The splits below take bytes 0 to 4, 5 to 34 and the rest from 35. With at least 41 bytes,
    // the last chunk holds 6 or more.
    ASSERT_GT(hello.size(), 40u);
    ByteChunkQueue input;
    // Split where a reordering would break the hello, with an emptied chunk
    // among them.
    AppendChunk(input, hello.substr(0, 5));
    AppendChunk(input, "xyz");
    // Moving start up to end leaves the chunk linked but with nothing to read. The total has to
    // drop by the same 3 bytes, or the queue would count bytes that no chunk holds.
    input.Last()->start = input.Last()->end;
    input.total -= 3;
    AppendChunk(input, hello.substr(5, 30));
    AppendChunk(input, hello.substr(35));
    ASSERT_TRUE(is_consistent(input));
    // Starts above zero so that the reset checked below can be seen.
    uint64_t examined = 16;

    RecordingReturnPipe pipe;
    std::unique_ptr<HTTPSEncryptHandler> handler =
        CreateHttpsEncryptHandler(no_certificate_, &pipe, input, &examined);
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(input.head, nullptr);
    EXPECT_EQ(input.total, 0u);
    EXPECT_TRUE(is_consistent(input));
    EXPECT_EQ(examined, 0u);
    EXPECT_FALSE(handler->GetError().IsError());
    // The server's answer to that hello is already on its way.
    ASSERT_GE(pipe.to_peer.size(), 5u);
    // 0x16 is the handshake record type; a refusal would come as an alert record, 0x15. The 5
    // bytes required above are one record header.
    EXPECT_EQ(pipe.to_peer[0], 0x16);

    // The round limit turns a stalled handshake into failed expectations after the loop instead of
    // an endless test. The server side is asked only once the client is done.
    for (int round = 0; round < 6 && !(client.Done() && handler->Handshake(&pipe)); ++round) {
        client.Input(pipe.to_peer);
        // Cleared once the client has taken it, so the next round passes on only what the server
        // adds in this one.
        pipe.to_peer.clear();
        client.Step();
        std::string reply = client.Output();
        size_t length = reply.size();
        handler->Decrypt(reinterpret_cast<const uint8_t*>(reply.data()), &length, &pipe);
    }
    EXPECT_TRUE(client.Done());
    EXPECT_TRUE(handler->Handshake(&pipe));
    EXPECT_FALSE(handler->GetError().IsError());
}

// With nothing queued there is no hello to answer: the handler is created without error, sends
// nothing and reports its handshake as unfinished. Null is passed for the examined count, which
// the caller may leave out.
TEST_F(HttpsHandoverTest, EmptyQueueGivesAHandlerThatWaits) {
    ByteChunkQueue input;
    RecordingReturnPipe pipe;
    auto handler = CreateHttpsEncryptHandler(no_certificate_, &pipe, input, nullptr);
    ASSERT_NE(handler, nullptr);
    EXPECT_TRUE(pipe.to_peer.empty());
    EXPECT_FALSE(handler->GetError().IsError());
    EXPECT_FALSE(handler->Handshake(&pipe));
}

TEST_F(HttpsHandoverTest, TotalClaimingMissingBytesEndsTheMove) {
    ByteChunkQueue input;
    AppendChunk(input, "\x16\x03\x01");
    // The queue now claims 8 bytes while its one chunk holds 3, so a move that trusted the total
    // alone would run past the last chunk.
    input.total += 5;
    RecordingReturnPipe pipe;
    {
        // The inner block limits the expected assertion to the creation of the handler and its
        // destruction.
        ExpectSoftAssert expected("https_detection.cc");
        auto handler = CreateHttpsEncryptHandler(no_certificate_, &pipe, input, nullptr);
        ASSERT_NE(handler, nullptr);
    }
    // The false count must not outlive the move: the queue ends up empty and its total is zero,
    // not the 5 bytes that never existed.
    EXPECT_EQ(input.head, nullptr);
    EXPECT_EQ(input.total, 0u);
}

// ---- Loopback: one port, a TLS client and a plain one ----

// Waits up to 10 s for bytes; false at the end of the stream or on timeout.
bool Receive(int fd, std::string* bytes) {
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, 10000) != 1) return false;
    char chunk[16384];
    ssize_t count = recv(fd, chunk, sizeof(chunk), 0);
    if (count <= 0) return false;
    // Appends without clearing, so a caller can gather a message over several calls; one that
    // wants only the new bytes clears the string first.
    bytes->append(chunk, static_cast<size_t>(count));
    return true;
}

// Serves one connection as the web server would: looks at the first bytes,
// then answers in TLS or in the clear. Records which it chose.
void ServeOne(int listener, std::string* kind, std::string* request) {
    // Bounded like the reads, so that a client that never connects cannot block the test's join
    // for good. In that case `kind` stays empty.
    pollfd wait{listener, POLLIN, 0};
    if (poll(&wait, 1, 10000) != 1) return;
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    ChunkPool pool;
    ByteChunkQueue input;
    std::string received;
    // The first bytes may arrive in several pieces, so nothing is decided until enough are queued
    // or the client stops sending.
    while (input.total < kHelloProbeBufferedBytes) {
        received.clear();
        if (!Receive(fd, &received)) break;
        append_copy(input, pool, received.data(), received.size());
    }
    uint8_t first[kHelloProbeBytes] = {};
    const std::string reply_body = "answered";
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\n" + reply_body;
    // The bytes are looked at but stay queued, so whichever branch follows still gets the stream
    // from its first byte. If the peek fails, the connection is treated as plain.
    if (peek(input, first, sizeof(first)) && LooksLikeTlsClientHello(first)) {
        *kind = "tls";
        SocketReturnPipe pipe;
        pipe.fd = fd;
        uint64_t examined = kHelloProbeBytes;
        // The handler takes over the queued start of the hello here, so the loop below feeds it
        // only bytes received later.
        auto handler = CreateHttpsEncryptHandler(WebuiConfigValues(), &pipe, input, &examined);
        while (pipe.plain.find("\r\n\r\n") == std::string::npos && !handler->GetError().IsError()) {
            received.clear();
            if (!Receive(fd, &received)) break;
            size_t length = received.size();
            handler->Decrypt(reinterpret_cast<const uint8_t*>(received.data()), &length, &pipe);
        }
        *request = pipe.plain;
        handler->Encrypt(reinterpret_cast<const uint8_t*>(reply.data()), reply.size(), &pipe);
    } else {
        *kind = "plain";
        // Empties the queue into the text first; later pieces are appended, so a blank line split
        // between two reads is still found.
        std::string text(input.total, '\0');
        read(input, text.data(), text.size());
        while (text.find("\r\n\r\n") == std::string::npos && Receive(fd, &text)) {
        }
        *request = text;
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
        // SIGPIPE, which would end the whole test process.
        send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    // The clients below read until the stream ends, so the server has to end it after its one
    // reply.
    shutdown(fd, SHUT_WR);
    close(fd);
}

int ConnectToServer(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_F(HttpsHandoverTest, OnePortServesATlsClientAndAPlainOne) {
    uint16_t port = 0;
    int listener = ListenOnLoopback(&port, 2);
    ASSERT_GE(listener, 0);
    const std::string request = "GET /gui HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

    // TLS: OpenSSL's client on a real socket.
    std::string kind, seen_request;
    // The thread writes to these two strings, so they may be read only after the join.
    std::thread server(ServeOne, listener, &kind, &seen_request);
    int fd = ConnectToServer(port);
    // EXPECT and not ASSERT while the thread runs: returning early would destroy a thread that is
    // still joinable, which terminates the process.
    EXPECT_GE(fd, 0);
    // A new client context does not verify the server by default, so the generated certificate
    // needs no authority here.
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* session = SSL_new(context);
    SSL_set_fd(session, fd);
    const bool connected = SSL_connect(session) == 1;
    std::string answer;
    if (connected) {
        SSL_write(session, request.data(), static_cast<int>(request.size()));
        char chunk[4096];
        int count;
        while ((count = SSL_read(session, chunk, sizeof(chunk))) > 0) answer.append(chunk, count);
    }
    server.join();
    SSL_free(session);
    SSL_CTX_free(context);
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free did not close it.
    close(fd);
    EXPECT_TRUE(connected);
    EXPECT_EQ(kind, "tls");
    EXPECT_EQ(seen_request, request);
    EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;

    // Plain HTTP on the same port.
    kind.clear();
    seen_request.clear();
    // The listener is still open after the first connection, so the second client reaches the same
    // port and only its first bytes differ.
    std::thread plain_server(ServeOne, listener, &kind, &seen_request);
    fd = ConnectToServer(port);
    EXPECT_GE(fd, 0);
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string plain_answer;
    while (Receive(fd, &plain_answer)) {
    }
    plain_server.join();
    close(fd);
    close(listener);
    EXPECT_EQ(kind, "plain");
    EXPECT_EQ(seen_request, request);
    // rfind from position 0 matches only at the very start, so the answer must begin with the
    // status line in the clear.
    EXPECT_EQ(plain_answer.rfind("HTTP/1.1 200 OK", 0), 0u) << plain_answer;
}

}  // namespace
