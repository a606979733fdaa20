// The HTTPS server's TLS layer against a real TLS client: OpenSSL's client in
// this process over memory buffers, and `openssl s_client` over loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sync/crypto/openssl_setup.h"
#include "sync/logging/log_file.h"
#include "sync/logging/pnlog.h"
#include "sync/net/https_encrypt_handler.h"
#include "sync/settings/sync_error.h"
#include "tests/support/loopback.h"
#include "tests/support/memory_tls_client.h"
#include "tests/support/temp_folder.h"

extern char** environ;

namespace {

using RecordingPipe = RecordingReturnPipe;

// A TLS client over memory BIOs, pumped against a handler.
using TestClient = MemoryTlsClient;

// Feeds `bytes` to the handler as one received chunk.
bool Feed(HTTPSEncryptHandler& handler, RecordingPipe& pipe, const std::string& bytes,
          size_t* delivered = nullptr) {
    size_t length = bytes.size();
    bool ok = handler.Decrypt(reinterpret_cast<const uint8_t*>(bytes.data()), &length, &pipe);
    if (delivered != nullptr) *delivered = length;
    return ok;
}

// Runs the handshake to its end (or to a failure) in a bounded number of
// round trips.
bool Pump(TestClient& client, HTTPSEncryptHandler& handler, RecordingPipe& pipe) {
    for (int round = 0; round < 10; ++round) {
        client.Step();
        std::string to_server = client.Output();
        if (!to_server.empty()) Feed(handler, pipe, to_server);
        std::string to_client = pipe.TakeToPeer();
        client.Input(to_client);
        if (handler.GetError().IsError()) return false;
        if (client.Done() && handler.Handshake(&pipe) && to_server.empty() && to_client.empty())
            return true;
    }
    return false;
}

std::string Pem(X509* certificate) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(length));
    BIO_free(bio);
    return text;
}

class HttpsHandlerTest : public TempFolderTest {
protected:
    void SetUp() override {
        // The failure lines checked here are logged to standard error.
        DebugOptions::Create();
        InitLogFile();
        TempFolderTest::SetUp();
        generated_file_ = dir_ + "/generated.pem";
        HTTPSEncryptHandler::SetGeneratedCertificateFile(generated_file_);
        HTTPSEncryptHandler::ForgetGeneratedCertificate();
    }
    void TearDown() override {
        HTTPSEncryptHandler::ForgetGeneratedCertificate();
        HTTPSEncryptHandler::SetGeneratedCertificateFile(std::string());
        TempFolderTest::TearDown();
    }

    // A handshake with a fresh handler; the presented certificate as PEM.
    std::string PresentedCertificate(const std::string& cert_path = "",
                                     const std::string& key_path = "") {
        HTTPSEncryptHandler handler(cert_path, key_path);
        RecordingPipe pipe;
        TestClient client;
        EXPECT_TRUE(Pump(client, handler, pipe));
        X509* peer = client.PeerCertificate();
        if (peer == nullptr) return std::string();
        std::string pem = Pem(peer);
        X509_free(peer);
        return pem;
    }

    void WriteText(const std::string& path, const std::string& text) {
        std::ofstream(path) << text;
    }

    // A separate server certificate and key in two PEM files.
    void MakeConfiguredFiles(const std::string& cert_path, const std::string& key_path) {
        X509* certificate = nullptr;
        EVP_PKEY* key = nullptr;
        ASSERT_TRUE(GenerateSelfSignedCertificate(&certificate, &key, 2048, 12345, 30));
        FILE* file = fopen(cert_path.c_str(), "w");
        PEM_write_X509(file, certificate);
        fclose(file);
        file = fopen(key_path.c_str(), "w");
        PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
        fclose(file);
        X509_free(certificate);
        EVP_PKEY_free(key);
    }

    std::string generated_file_;
};

TEST_F(HttpsHandlerTest, HandshakeThenRequestAndReply) {
    HTTPSEncryptHandler handler("", "");
    EXPECT_STREQ(handler.GetProtocolName(), "HTTPS");
    RecordingPipe pipe;
    TestClient client;
    EXPECT_FALSE(handler.Handshake(&pipe));
    ASSERT_TRUE(Pump(client, handler, pipe));
    EXPECT_TRUE(handler.Handshake(&pipe));
    EXPECT_TRUE(pipe.plain.empty());

    const std::string request = "GET /gui/ HTTP/1.1\r\nHost: localhost\r\n\r\n";
    client.Write(request);
    size_t delivered = 0;
    ASSERT_TRUE(Feed(handler, pipe, client.Output(), &delivered));
    EXPECT_EQ(pipe.plain, request);
    EXPECT_EQ(delivered, request.size());

    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    ASSERT_TRUE(
        handler.Encrypt(reinterpret_cast<const uint8_t*>(reply.data()), reply.size(), &pipe));
    std::string wire = pipe.TakeToPeer();
    EXPECT_EQ(wire.find("200 OK"), std::string::npos);  // encrypted on the wire
    client.Input(wire);
    EXPECT_EQ(client.Read(), reply);
    EXPECT_FALSE(handler.GetError().IsError());
}

TEST_F(HttpsHandlerTest, RequestSplitAcrossChunksIsDeliveredOnceComplete) {
    HTTPSEncryptHandler handler("", "");
    RecordingPipe pipe;
    TestClient client;
    ASSERT_TRUE(Pump(client, handler, pipe));
    const std::string request = "POST /gui/?action=x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello";
    client.Write(request);
    std::string wire = client.Output();
    size_t total = 0;
    for (size_t offset = 0; offset < wire.size(); offset += 7) {
        std::string chunk = wire.substr(offset, 7);
        size_t delivered = 0;
        ASSERT_TRUE(Feed(handler, pipe, chunk, &delivered));
        total += delivered;
        if (offset + 7 < wire.size()) {
            EXPECT_EQ(delivered, 0u) << "at " << offset;
        }
    }
    EXPECT_EQ(total, request.size());
    EXPECT_EQ(pipe.plain, request);
}

TEST_F(HttpsHandlerTest, EmptyChunkFlushesAndReportsNothing) {
    HTTPSEncryptHandler handler("", "");
    RecordingPipe pipe;
    size_t length = 0;
    EXPECT_TRUE(handler.Decrypt(nullptr, &length, &pipe));
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(pipe.to_peer.empty());
    EXPECT_FALSE(handler.GetError().IsError());
}

TEST_F(HttpsHandlerTest, GeneratedCertificateIsModernAndStoredPrivately) {
    time_t now = time(nullptr);
    std::string pem = PresentedCertificate();
    ASSERT_FALSE(pem.empty());
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(certificate, nullptr);

    EXPECT_EQ(X509_get_version(certificate), 2);  // version 3
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
    EXPECT_EQ(X509_get_signature_nid(certificate), NID_sha256WithRSAEncryption);
    EXPECT_EQ(X509_check_host(certificate, "localhost", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ip_asc(certificate, "127.0.0.1", 0), 1);
    const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate);
    EXPECT_NE(serial->type & V_ASN1_NEG, V_ASN1_NEG);
    BIGNUM* serial_number = ASN1_INTEGER_to_BN(serial, nullptr);
    EXPECT_FALSE(BN_is_zero(serial_number));
    BN_free(serial_number);

    X509_NAME* subject = X509_get_subject_name(certificate);
    ASSERT_EQ(X509_NAME_entry_count(subject), 6);
    const int order[] = {NID_countryName,      NID_stateOrProvinceName,    NID_localityName,
                         NID_organizationName, NID_organizationalUnitName, NID_commonName};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(subject, i))),
                  order[i]);
    }
    EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(certificate)), 0);
    int days = 0, seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate),
                             X509_get0_notAfter(certificate)),
              1);
    EXPECT_EQ(days, 370);
    ASN1_TIME* five_days_ago = ASN1_TIME_set(nullptr, now - 5 * 86400);
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, five_days_ago, X509_get0_notBefore(certificate)), 1);
    ASN1_TIME_free(five_days_ago);
    EXPECT_EQ(days, 0);
    EXPECT_LE(std::abs(seconds), 60);
    X509_free(certificate);

    struct stat status {};
    ASSERT_EQ(stat(generated_file_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(HttpsHandlerTest, GeneratedCertificateIsReusedWithinTheRunAndOnTheNextStart) {
    std::string first = PresentedCertificate();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(PresentedCertificate(), first);

    // A new start has only the stored file.
    HTTPSEncryptHandler::ForgetGeneratedCertificate();
    EXPECT_EQ(PresentedCertificate(), first);

    // Without the file a new certificate is made.
    HTTPSEncryptHandler::ForgetGeneratedCertificate();
    ASSERT_EQ(unlink(generated_file_.c_str()), 0);
    std::string fresh = PresentedCertificate();
    ASSERT_FALSE(fresh.empty());
    EXPECT_NE(fresh, first);
}

std::string PemPair(X509* certificate, EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(length));
    BIO_free(bio);
    return text;
}

// A stored certificate that cannot serve is replaced by a new one, stored in
// its place.
TEST_F(HttpsHandlerTest, UnusableStoredCertificateIsReplaced) {
    X509* expired = nullptr;
    EVP_PKEY* expired_key = nullptr;
    ASSERT_TRUE(GenerateSelfSignedCertificate(&expired, &expired_key, 2048, 99, -1));
    X509* other = nullptr;
    EVP_PKEY* other_key = nullptr;
    ASSERT_TRUE(GenerateSelfSignedCertificate(&other, &other_key, 2048, 98, 30));
    std::string expired_pair = PemPair(expired, expired_key);
    std::string mismatched = Pem(other) + expired_pair.substr(Pem(expired).size());
    const std::string stored_cases[] = {
        "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n", expired_pair,
        mismatched,
        Pem(other),  // no key at all
    };
    X509_free(expired);
    X509_free(other);
    EVP_PKEY_free(expired_key);
    EVP_PKEY_free(other_key);

    for (size_t i = 0; i < std::size(stored_cases); ++i) {
        SCOPED_TRACE(i);
        HTTPSEncryptHandler::ForgetGeneratedCertificate();
        WriteText(generated_file_, stored_cases[i]);
        testing::internal::CaptureStderr();
        std::string presented = PresentedCertificate();
        std::string log = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(presented.empty());
        EXPECT_NE(log.find("is unusable, making a new one"), std::string::npos) << log;
        EXPECT_EQ(stored_cases[i].find(presented), std::string::npos);
        std::ifstream stored(generated_file_);
        std::string text((std::istreambuf_iterator<char>(stored)),
                         std::istreambuf_iterator<char>());
        EXPECT_EQ(text.rfind(presented, 0), 0u);  // the certificate, then its key
        EXPECT_NE(text.find("PRIVATE KEY"), std::string::npos);
    }
}

TEST_F(HttpsHandlerTest, ConfiguredFilesWinOverTheGeneratedCertificate) {
    std::string generated = PresentedCertificate();
    std::string cert_path = dir_ + "/server.crt", key_path = dir_ + "/server.key";
    MakeConfiguredFiles(cert_path, key_path);
    std::string configured = PresentedCertificate(cert_path, key_path);
    ASSERT_FALSE(configured.empty());
    EXPECT_NE(configured, generated);
    std::ifstream file(cert_path);
    std::string on_disk((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(configured, on_disk);
}

// Every broken certificate set-up must close the connection with an error
// instead of leaving the client waiting for a ServerHello.
TEST_F(HttpsHandlerTest, BrokenCertificateSetUpRaisesAnError) {
    std::string cert_path = dir_ + "/server.crt", key_path = dir_ + "/server.key";
    MakeConfiguredFiles(cert_path, key_path);
    std::string other_cert = dir_ + "/other.crt", other_key = dir_ + "/other.key";
    MakeConfiguredFiles(other_cert, other_key);
    std::string garbage = dir_ + "/garbage.key";
    WriteText(garbage, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    struct Case {
        std::string cert, key, message;
    } cases[] = {
        {cert_path, "", "HTTPS: ssl_certificate or ssl_private_key not set"},
        {"", key_path, "HTTPS: ssl_certificate or ssl_private_key not set"},
        {dir_ + "/missing.crt", key_path, "HTTPS: failed to load certificate from file"},
        {cert_path, dir_ + "/missing.key", "HTTPS: failed to load private key from file"},
        {cert_path, garbage, "HTTPS: failed to load private key from file"},
        {cert_path, other_key, "HTTPS: failed to load"},
    };
    for (const Case& broken : cases) {
        SCOPED_TRACE(broken.cert + " / " + broken.key);
        HTTPSEncryptHandler handler(broken.cert, broken.key);
        RecordingPipe pipe;
        TestClient client;
        client.Step();
        testing::internal::CaptureStderr();
        size_t delivered = 99;
        bool ok = Feed(handler, pipe, client.Output(), &delivered);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok);
        EXPECT_EQ(delivered, 0u);
        EXPECT_EQ(handler.GetError().code, SE_ENC_FATAL_ERROR);
        EXPECT_EQ(handler.GetError().source, "EncryptHandler");
        EXPECT_NE(log.find(broken.message), std::string::npos) << log;
        EXPECT_NE(log.find("HTTPS: failed to load certificate"), std::string::npos) << log;
        EXPECT_TRUE(pipe.to_peer.empty());  // no ServerHello
        EXPECT_FALSE(handler.Handshake(&pipe));
    }
}

TEST_F(HttpsHandlerTest, GarbageAfterClientHelloRaisesAndCloses) {
    HTTPSEncryptHandler handler("", "");
    RecordingPipe pipe;
    TestClient client;
    client.Step();
    ASSERT_TRUE(Feed(handler, pipe, client.Output()));
    EXPECT_FALSE(pipe.to_peer.empty());  // ServerHello and the rest of the flight
    pipe.TakeToPeer();

    testing::internal::CaptureStderr();
    size_t delivered = 99;
    bool ok =
        Feed(handler, pipe, std::string("GET / HTTP/1.1\r\n\r\n\x01\x02\x03", 21), &delivered);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    EXPECT_EQ(delivered, 0u);
    EXPECT_EQ(handler.GetError().code, SE_ENC_UNKNOWN_ERROR);
    EXPECT_NE(log.find("HTTPS: connection [server] has been aborted - code: "), std::string::npos)
        << log;
    EXPECT_TRUE(pipe.plain.empty());
    // A failed handler stays failed.
    EXPECT_FALSE(handler.Handshake(&pipe));
    const std::string reply = "HTTP/1.1 200 OK\r\n\r\n";
    EXPECT_FALSE(
        handler.Encrypt(reinterpret_cast<const uint8_t*>(reply.data()), reply.size(), &pipe));
    EXPECT_EQ(pipe.plain.find("200"), std::string::npos);
}

// What a handler does when its session could not be set up.
class SessionlessHandler : public HTTPSEncryptHandler {
public:
    SessionlessHandler() : HTTPSEncryptHandler("", "", false) {}
};

TEST_F(HttpsHandlerTest, WithoutASessionNothingPassesInTheClear) {
    SessionlessHandler handler;
    RecordingPipe pipe;
    const std::string request = "GET /gui/ HTTP/1.1\r\n\r\n";
    testing::internal::CaptureStderr();
    size_t length = request.size();
    bool decrypted =
        handler.Decrypt(reinterpret_cast<const uint8_t*>(request.data()), &length, &pipe);
    const std::string reply = "HTTP/1.1 200 OK\r\n\r\n";
    bool encrypted =
        handler.Encrypt(reinterpret_cast<const uint8_t*>(reply.data()), reply.size(), &pipe);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(decrypted);
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(pipe.plain.empty());
    EXPECT_FALSE(encrypted);
    EXPECT_TRUE(pipe.to_peer.empty());
    EXPECT_EQ(handler.GetError().code, SE_ENC_FATAL_ERROR);
    EXPECT_NE(log.find("HTTPS: Can't encrypt without ssl member"), std::string::npos) << log;
    EXPECT_FALSE(handler.Handshake(&pipe));
}

// A response that TLS could not take must not count as sent.
TEST_F(HttpsHandlerTest, ResponseBeforeTheSessionIsUpIsRefused) {
    HTTPSEncryptHandler handler("", "");
    RecordingPipe pipe;
    const std::string reply = "HTTP/1.1 200 OK\r\n\r\nsecret page";
    testing::internal::CaptureStderr();
    bool sent =
        handler.Encrypt(reinterpret_cast<const uint8_t*>(reply.data()), reply.size(), &pipe);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(sent);
    EXPECT_EQ(handler.GetError().code, SE_ENC_TLS_ERROR);
    EXPECT_NE(log.find("HTTPS: encrypt error "), std::string::npos) << log;
    EXPECT_EQ(pipe.to_peer.find("secret page"), std::string::npos);
    EXPECT_TRUE(pipe.plain.empty());
}

TEST_F(HttpsHandlerTest, GarbageAfterTheHandshakeRaisesAndCloses) {
    HTTPSEncryptHandler handler("", "");
    RecordingPipe pipe;
    TestClient client;
    ASSERT_TRUE(Pump(client, handler, pipe));
    testing::internal::CaptureStderr();
    bool ok = Feed(handler, pipe, std::string(64, '\x17'));
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    EXPECT_EQ(handler.GetError().code, SE_ENC_UNKNOWN_ERROR);
}

TEST_F(HttpsHandlerTest, ClientRejectingTheCertificateIsAPeerVerifyError) {
    HTTPSEncryptHandler handler("", "");
    RecordingPipe pipe;
    TestClient client(/*verify_fails=*/true);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Pump(client, handler, pipe));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(handler.GetError().code, SE_ENC_PEER_VERIFY_ERROR);
    EXPECT_NE(log.find("reason: \"sslv3 alert certificate expired\""), std::string::npos) << log;
}

uint32_t NoRandomBytes(void*, uint32_t) {
    return 0;
}

TEST_F(HttpsHandlerTest, NoRandomSerialMeansNoCertificateAndAClosedConnection) {
    SetCertificateRandomSource(NoRandomBytes);
    HTTPSEncryptHandler handler("", "");
    RecordingPipe pipe;
    TestClient client;
    client.Step();
    testing::internal::CaptureStderr();
    bool ok = Feed(handler, pipe, client.Output());
    testing::internal::GetCapturedStderr();
    SetCertificateRandomSource(nullptr);
    EXPECT_FALSE(ok);
    EXPECT_EQ(handler.GetError().code, SE_ENC_FATAL_ERROR);
    EXPECT_TRUE(pipe.to_peer.empty());
    struct stat status {};
    EXPECT_NE(stat(generated_file_.c_str(), &status), 0);
}

TEST_F(HttpsHandlerTest, GeneratorRefusesNonPositiveSerials) {
    X509* certificate = reinterpret_cast<X509*>(1);
    EVP_PKEY* key = reinterpret_cast<EVP_PKEY*>(1);
    EXPECT_FALSE(GenerateSelfSignedCertificate(&certificate, &key, 2048, 0, 365));
    EXPECT_EQ(certificate, nullptr);
    EXPECT_EQ(key, nullptr);
    EXPECT_FALSE(GenerateSelfSignedCertificate(&certificate, &key, 2048, -5, 365));
}

// ---- Loopback: the real command-line client over TCP on 127.0.0.1 ----

// Serves one connection: TLS through the handler, one HTTP reply, close.
void ServeOne(int listener, std::string* request, DataPipeError* error) {
    pollfd wait_accept{listener, POLLIN, 0};
    if (poll(&wait_accept, 1, 20000) != 1) return;
    int connection = accept(listener, nullptr, nullptr);
    if (connection < 0) return;

    SocketReturnPipe pipe;
    pipe.fd = connection;

    HTTPSEncryptHandler handler("", "");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd wait_data{connection, POLLIN, 0};
        if (poll(&wait_data, 1, 200) != 1) continue;
        uint8_t buffer[16384];
        ssize_t count = recv(connection, buffer, sizeof(buffer), 0);
        if (count <= 0) break;
        size_t length = static_cast<size_t>(count);
        if (!handler.Decrypt(buffer, &length, &pipe) && handler.GetError().IsError()) break;
        if (pipe.plain.find("\r\n\r\n") != std::string::npos) {
            const std::string reply =
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n"
                "Connection: close\r\n\r\nhello, secure";
            handler.Encrypt(reinterpret_cast<const uint8_t*>(reply.data()), reply.size(), &pipe);
            break;
        }
    }
    *request = pipe.plain;
    *error = handler.GetError();
    shutdown(connection, SHUT_RDWR);
    close(connection);
}

TEST_F(HttpsHandlerTest, CommandLineClientGetsAReplyOverLoopback) {
    uint16_t port_number = 0;
    int listener = ListenOnLoopback(&port_number, 1);
    ASSERT_GE(listener, 0);
    std::string port = std::to_string(port_number);

    // Make the certificate first so the client can be told to trust it.
    ASSERT_FALSE(PresentedCertificate().empty());

    std::string request;
    DataPipeError error;
    std::thread server(ServeOne, listener, &request, &error);

    int input[2], output[2];
    ASSERT_EQ(pipe(input), 0);
    ASSERT_EQ(pipe(output), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_adddup2(&actions, output[1], 2);
    posix_spawn_file_actions_addclose(&actions, input[1]);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    std::vector<std::string> arguments = {
        "openssl",  "s_client", "-connect",      "127.0.0.1:" + port,    "-quiet",
        "-crlf",    "-CAfile",  generated_file_, "-verify_return_error", "-verify_ip",
        "127.0.0.1"};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    int spawned = posix_spawnp(&child, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(output[1]);
    ASSERT_EQ(spawned, 0);
    const std::string typed = "GET /gui/ HTTP/1.1\nHost: 127.0.0.1\n\n";
    ASSERT_EQ(write(input[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));

    std::string seen;
    std::thread reader([&] {
        char chunk[4096];
        ssize_t count;
        while ((count = read(output[0], chunk, sizeof(chunk))) > 0) seen.append(chunk, count);
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    close(input[1]);
    reader.join();
    server.join();
    close(output[0]);
    close(listener);

    EXPECT_EQ(request.rfind("GET /gui/ HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_FALSE(error.IsError()) << error.code;
    EXPECT_NE(seen.find("HTTP/1.1 200 OK"), std::string::npos) << seen;
    EXPECT_NE(seen.find("hello, secure"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("verify error"), std::string::npos) << seen;
}

}  // namespace
