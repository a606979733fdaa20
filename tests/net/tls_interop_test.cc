// The TLS handlers against the `openssl` command-line tools over loopback
// TCP: the pre-shared-key handler as client of `s_server -psk` and as server
// of `s_client -psk`, and the fingerprint handler against a self-signed
// `s_server`, with and without the pin, sending the server name.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "sync/core/run_context.h"
#include "sync/crypto/x509_certificate.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/net/folder_encryption_key.h"
#include "sync/net/sync_discovery.h"
#include "sync/net/tls_encrypt_handlers.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/base64.h"
#include "tests/net/tls_test_support.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_folder.h"

namespace {

using tlstest::AcceptedPort;
using tlstest::OpenSslTool;

// The tool is given just this one suite, so a handshake that completes shows the handler supports
// it too. The fallback test passes another suite in its place.
constexpr const char* kPskCipher = "DHE-PSK-AES128-GCM-SHA256";

using SocketSink = SocketReturnPipe;

// Returns a connected descriptor that the caller must close, or -1 when the socket can't be made
// or the connection is refused.
int ConnectTo(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // When socket() itself failed, fd is already -1 and falls through to the return, so close is
    // not called on an invalid descriptor.
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Feeds what arrives on `fd` to the handler until `done` holds, the handler
// fails, the peer closes or 20 seconds pass; `on_connected` runs once when
// the handshake is done.
void Drive(EncryptHandler& handler, SocketSink& sink, int fd, const std::function<bool()>& done,
           const std::function<void()>& on_connected) {
    // A TLS client has to speak first, so the handshake is pushed once before waiting for bytes; a
    // loop that began with poll would leave both ends silent.
    bool connected = handler.Handshake(&sink);
    if (connected && on_connected) on_connected();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The condition is checked again after each poll, at the latest 100 ms later, so `done` may
    // also watch something other than this socket, such as the tool's printed output.
    while (!done() && !handler.GetError().IsError() &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd wait_for{fd, POLLIN, 0};
        if (poll(&wait_for, 1, 100) != 1) continue;
        uint8_t buffer[16384];
        ssize_t count = recv(fd, buffer, sizeof(buffer), 0);
        // 0 means the peer closed and a negative count means the read failed. Neither is reported
        // from here; the caller's expectations on the handler and the sink decide whether that was
        // right.
        if (count <= 0) break;
        size_t length = static_cast<size_t>(count);
        // The result is not looked at: a failure shows in GetError(), which ends the loop, and
        // decrypted text gathers in the sink for `done` to inspect.
        handler.Decrypt(buffer, &length, &sink);
        // `connected` latches the first true answer, so `on_connected` can't run again for later
        // chunks.
        if (!connected && handler.Handshake(&sink)) {
            connected = true;
            if (on_connected) on_connected();
        }
    }
}

using tlstest::Send;

// A connection to the server a tool started, with the sink that writes to
// it; closed with this object.
struct ToolConnection {
    // The server listens on port 0, so the real port is known only from its ACCEPT line. If that
    // line never comes, no connection is tried, which is why each test checks sink.fd before it
    // goes on.
    explicit ToolConnection(OpenSslTool& server) {
        if (server.WaitFor("ACCEPT")) sink.fd = ConnectTo(AcceptedPort(server.Output()));
    }
    ~ToolConnection() { Close(); }
    // The tool writes some of its report only once the connection is over.
    void Close() {
        // Resetting fd makes a second call harmless: tests close early to get the tool's report,
        // and the destructor then calls this again. Without the reset it could close a descriptor
        // number reused by someone else.
        if (sink.fd >= 0) close(sink.fd);
        sink.fd = -1;
    }
    void Run(EncryptHandler& handler, const std::function<bool()>& done,
             const std::function<void()>& on_connected = nullptr) {
        Drive(handler, sink, sink.fd, done, on_connected);
    }
    SocketSink sink;
};

class PSKInteropTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(registered_.key, nullptr);
        // The tool must hold the same secret as the handler, so it is derived here from the
        // registered folder key through the same FolderEncryptionKey type, then written as hex
        // because `-psk` takes hex digits.
        FolderEncryptionKey key(registered_.key, FolderEncryptionKey::kTypeRegular);
        psk_hex_ = key.GetKeyBytes().to_hex_string<std::string>();
        identity_ = Base32Encode(registered_.key->GetId());
    }
    std::vector<std::string> PskArguments(const std::string& psk_hex,
                                          const char* cipher = kPskCipher) const {
        // `-cipher` governs suites up to TLS 1.2 only, so the version is fixed as well; under TLS
        // 1.3 the chosen suite would have no effect.
        return {"-psk", psk_hex, "-psk_identity", identity_, "-tls1_2", "-cipher", cipher};
    }
    std::unique_ptr<OpenSslTool> Server(const std::string& psk_hex,
                                        const char* cipher = kPskCipher) {
        // Without a certificate the server can only agree on a pre-shared-key suite. `-naccept 1`
        // makes it finish after a single connection, and `-rev` answers each line with its
        // characters reversed.
        std::vector<std::string> arguments = {"s_server", "-accept", "127.0.0.1:0", "-nocert",
                                              "-naccept", "1",       "-rev"};
        for (const auto& argument : PskArguments(psk_hex, cipher)) arguments.push_back(argument);
        return std::make_unique<OpenSslTool>(arguments);
    }

    tlstest::RegisteredFolder registered_;
    std::string psk_hex_;
    std::string identity_;
};

// The reversed answer proves both directions: "stressed" must be decrypted by the tool to come
// back as "desserts", with the newline still last.
TEST_F(PSKInteropTest, TheConnectingHandlerTalksToTheCommandLineServer) {
    auto server = Server(psk_hex_);
    ToolConnection connection(*server);
    ASSERT_GE(connection.sink.fd, 0) << server->Output();
    PSKEncryptHandler handler(registered_.context,
                              std::make_shared<FolderEncryptionKey>(registered_.key, 0), PeerID());
    handler.SetRole(0);
    SocketSink& sink = connection.sink;
    // The answer may arrive in several pieces, so the wait is for the newline that ends it and not
    // for the first plaintext.
    connection.Run(
        handler, [&] { return sink.plain.find('\n') != std::string::npos; },
        [&] { Send(handler, sink, "stressed\n"); });
    EXPECT_FALSE(handler.GetError().IsError()) << handler.GetError().ToString();
    EXPECT_EQ(sink.plain, "desserts\n");
    connection.Close();
    EXPECT_TRUE(server->WaitFor("Ciphersuite: DHE-PSK-AES128-GCM-SHA256", 5)) << server->Output();
}

TEST_F(PSKInteropTest, AListWithoutTLSCiphersOffersTheFallbackSuite) {
    // With no TLS suite named in the setting, the handler has to fall back to its own choice. The
    // server below accepts only PSK-AES128-GCM-SHA256, so success shows that this suite was
    // offered.
    ASSERT_TRUE(registered_.context->settings->Set<std::string>(TS_tunnel_ciphers, "VIVU-ROZ"));
    auto server = Server(psk_hex_, "PSK-AES128-GCM-SHA256");
    ToolConnection connection(*server);
    ASSERT_GE(connection.sink.fd, 0) << server->Output();
    PSKEncryptHandler handler(registered_.context,
                              std::make_shared<FolderEncryptionKey>(registered_.key, 0), PeerID());
    handler.SetRole(0);
    // No application data is exchanged here; the handshake itself is the goal. Handshake is thus
    // called from `done` as well as from Drive, and has to bear repeated calls, also after it has
    // succeeded.
    connection.Run(handler, [&] { return handler.Handshake(&connection.sink); });
    EXPECT_FALSE(handler.GetError().IsError()) << handler.GetError().ToString();
    connection.Close();
    EXPECT_TRUE(server->WaitFor("Ciphersuite: PSK-AES128-GCM-SHA256", 5)) << server->Output();
}

TEST_F(PSKInteropTest, TheAcceptingHandlerServesTheCommandLineClient) {
    uint16_t port = 0;
    int listener = ListenOnLoopback(&port, 1);
    ASSERT_GE(listener, 0);
    // `-quiet` keeps session details out of the output and stops the client from quitting when its
    // input ends.
    std::vector<std::string> arguments = {"s_client", "-connect",
                                          "127.0.0.1:" + std::to_string(port), "-quiet"};
    for (const auto& argument : PskArguments(psk_hex_)) arguments.push_back(argument);
    OpenSslTool client(arguments);
    ASSERT_TRUE(client.Started());
    // The wait is bounded so that a client that never connects fails the test after 20 seconds;
    // accept alone would block for good.
    pollfd wait_for{listener, POLLIN, 0};
    ASSERT_EQ(poll(&wait_for, 1, 20000), 1);
    int fd = accept(listener, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    // No key is passed in. The handler has to find the folder through the identity the client
    // sends, using the registry in the context, and the last check of this test confirms it found
    // the registered one.
    PSKEncryptHandler handler(registered_.context);
    handler.SetRole(1);
    SocketSink sink;
    sink.fd = fd;
    // Data flows from the handler to the tool here, so the end shows in the client's output and
    // not in the sink.
    Drive(
        handler, sink, fd, [&] { return client.Output().find("welcome") != std::string::npos; },
        [&] { Send(handler, sink, "welcome\n"); });
    close(fd);
    close(listener);
    EXPECT_FALSE(handler.GetError().IsError()) << handler.GetError().ToString();
    EXPECT_NE(client.Output().find("welcome"), std::string::npos) << client.Output();
    EXPECT_EQ(handler.GetKey()->GetFolderKey(), registered_.key);
}

TEST_F(PSKInteropTest, AServerWithAnotherKeyFailsTheHandshake) {
    // 64 hex digits make a 32-byte key of 0x11. The identity is still the right one, so only the
    // secret differs.
    auto server = Server(std::string(64, '1'));
    ToolConnection connection(*server);
    ASSERT_GE(connection.sink.fd, 0) << server->Output();
    PSKEncryptHandler handler(registered_.context,
                              std::make_shared<FolderEncryptionKey>(registered_.key, 0), PeerID());
    handler.SetRole(0);
    // `done` never holds, so Drive returns on the handler's error, the peer's close or the
    // deadline; the expected error code tells the first from the others.
    connection.Run(handler, [] { return false; });
    EXPECT_EQ(handler.GetError().code, SE_ENC_TLS_ERROR);
    EXPECT_GE(connection.sink.errors_raised, 1);
}

// A self-signed server certificate made by the tool itself.
class FingerprintInteropTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = std::make_unique<TempFolder>("tls_interop");
        cert_ = folder_->path() + "/cert.pem";
        key_ = folder_->path() + "/key.pem";
        OpenSslTool maker({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key_, "-out",
                           cert_, "-days", "2", "-subj", "/CN=interop.test"});
        ASSERT_TRUE(maker.Started());
        // The tool makes the key and certificate in its own process, so the file is polled every
        // 50 ms, for up to 30 seconds.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline && !ReadDigest()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_NE(digest_, nullptr);
    }
    bool ReadDigest() {
        FILE* file = fopen(cert_.c_str(), "r");
        if (file == nullptr) return false;
        // A missing or half-written file fails to open or parse and counts as not ready yet, so
        // SetUp simply tries again.
        X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
        fclose(file);
        if (certificate == nullptr) return false;
        X509SyncCertificate wrapped(certificate, false);
        digest_ = wrapped.GetDigest();
        return digest_ != nullptr;
    }
    std::unique_ptr<OpenSslTool> Server() {
        // `-servername` with `-cert2` makes the tool report the name the client asked for. Both
        // certificates are the same file, so the pin fits whichever one the name selects.
        auto server = std::make_unique<OpenSslTool>(std::vector<std::string>{
            "s_server", "-accept", "127.0.0.1:0", "-cert", cert_, "-key", key_, "-cert2", cert_,
            "-key2", key_, "-servername", "sync.example", "-naccept", "1", "-rev"});
        // EXPECT is used because an ASSERT can't return from a function that yields a value.
        // ToolConnection waits for the same text again and finds it at once.
        EXPECT_TRUE(server->WaitFor("ACCEPT")) << server->Output();
        return server;
    }

    // A connecting handler that trusts the server with this fingerprint.
    static std::unique_ptr<FingerprintCheckTLSEncryptHandler> Pinned(
        std::shared_ptr<ByteVector> pin) {
        auto handler = std::make_unique<FingerprintCheckTLSEncryptHandler>(true);
        handler->SetRole(0);
        handler->AddTrustedFingerprint(std::move(pin));
        return handler;
    }

    std::unique_ptr<TempFolder> folder_;
    std::string cert_, key_;
    std::shared_ptr<ByteVector> digest_;
};

TEST_F(FingerprintInteropTest, APinnedServerIsAcceptedAndHearsTheServerName) {
    auto server = Server();
    ToolConnection connection(*server);
    ASSERT_GE(connection.sink.fd, 0) << server->Output();
    SocketSink& sink = connection.sink;
    auto pinned = Pinned(digest_);
    FingerprintCheckTLSEncryptHandler& handler = *pinned;
    handler.SetServerName("sync.example");
    // Written before the handshake: sent once it is done.
    ASSERT_TRUE(Send(handler, sink, "drawer\n"));
    // No callback is needed to send: the line queued above goes out by itself, and "drawer" comes
    // back as "reward".
    connection.Run(handler, [&] { return sink.plain.find('\n') != std::string::npos; });
    EXPECT_FALSE(handler.GetError().IsError()) << handler.GetError().ToString();
    EXPECT_EQ(sink.plain, "reward\n");
    ASSERT_NE(handler.GetPeerFingerprint(), nullptr);
    EXPECT_EQ(*handler.GetPeerFingerprint(), *digest_);
    connection.Close();
    EXPECT_TRUE(server->WaitFor("Hostname in TLS extension: \"sync.example\"", 5))
        << server->Output();
}

TEST_F(FingerprintInteropTest, AServerWithoutThePinIsRefused) {
    auto server = Server();
    ToolConnection connection(*server);
    ASSERT_GE(connection.sink.fd, 0) << server->Output();
    SocketSink& sink = connection.sink;
    // A pin of the right kind but with other contents: 32 bytes of 0x11 in place of the
    // certificate's digest.
    auto pinned = Pinned(std::make_shared<ByteVector>(32, 0x11));
    FingerprintCheckTLSEncryptHandler& handler = *pinned;
    ASSERT_TRUE(Send(handler, sink, "secret\n"));
    connection.Run(handler, [] { return false; });
    EXPECT_EQ(handler.GetError().code, SE_ENC_PEER_VERIFY_ERROR);
    // Had the queued line reached the server, "terces" would have come back as plaintext, so an
    // empty sink shows that nothing was answered.
    EXPECT_TRUE(sink.plain.empty());
    EXPECT_EQ(server->Output().find("terces"), std::string::npos);
}

TEST_F(FingerprintInteropTest, AnHttpsRequestRefusesAServerNoAuthorityVouchesFor) {
    auto server = Server();
    ToolConnection connection(*server);
    ASSERT_GE(connection.sink.fd, 0) << server->Output();
    // The certificate's subject is the requested name, so the name can't be the reason for the
    // refusal: the list of authorities is empty and the certificate is signed by itself. The name
    // given here must also go out to the server, as the tool's report shows at the end.
    FingerprintCheckTLSEncryptHandler handler("interop.test",
                                              std::make_shared<TrustedAuthorities>());
    handler.SetRole(0);
    connection.Run(handler, [] { return false; });
    EXPECT_EQ(handler.GetError().code, SE_ENC_PEER_VERIFY_ERROR);
    connection.Close();
    EXPECT_TRUE(server->WaitFor("Hostname in TLS extension: \"interop.test\"", 5))
        << server->Output();
}

}  // namespace
