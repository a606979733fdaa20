// A TLS client of OpenSSL over memory buffers, for tests that pump it
// against a server-side handler: what it wants on the wire comes out of
// Output, what the server sent goes in through Input. The handler's side
// records what it would send and hand up.
#pragma once

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

#include "sync/net/encrypt_handler.h"

class MemoryTlsClient {
public:
    // `max_version` 0: the newest the library offers.
    explicit MemoryTlsClient(bool verify_fails = false, int max_version = 0) {
        context_ = SSL_CTX_new(TLS_client_method());
        if (max_version != 0) SSL_CTX_set_max_proto_version(context_, max_version);
        if (verify_fails) {
            // Rejects whatever the server presents, as an expired certificate.
            SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, [](int, X509_STORE_CTX* store) {
                X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_HAS_EXPIRED);
                return 0;
            });
        }
        session_ = SSL_new(context_);
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        SSL_set_bio(session_, in_, out_);
        SSL_set_connect_state(session_);
        SSL_set_tlsext_host_name(session_, "localhost");
    }
    ~MemoryTlsClient() {
        SSL_free(session_);
        SSL_CTX_free(context_);
    }
    MemoryTlsClient(const MemoryTlsClient&) = delete;
    MemoryTlsClient& operator=(const MemoryTlsClient&) = delete;

    // Bytes the client wants on the wire.
    std::string Output() {
        std::string bytes;
        char chunk[16384];
        int count;
        while ((count = BIO_read(out_, chunk, sizeof(chunk))) > 0) bytes.append(chunk, count);
        return bytes;
    }
    void Input(const std::string& bytes) {
        if (!bytes.empty()) BIO_write(in_, bytes.data(), static_cast<int>(bytes.size()));
    }
    bool Step() { return SSL_do_handshake(session_) == 1; }
    bool Done() const { return SSL_is_init_finished(session_) == 1; }
    void Write(const std::string& text) {
        SSL_write(session_, text.data(), static_cast<int>(text.size()));
    }
    std::string Read() {
        std::string text;
        char chunk[16384];
        int count;
        while ((count = SSL_read(session_, chunk, sizeof(chunk))) > 0) text.append(chunk, count);
        return text;
    }
    X509* PeerCertificate() const { return SSL_get1_peer_certificate(session_); }

private:
    SSL_CTX* context_;
    SSL* session_;
    BIO* in_;
    BIO* out_;
};

// What the connection would write to its socket and hand to its parser.
class RecordingReturnPipe : public EncryptHandlerReturnPipe {
public:
    void WriteEncrypted(const uint8_t* data, size_t length) override {
        to_peer.append(reinterpret_cast<const char*>(data), length);
    }
    void WriteDecrypted(const uint8_t* data, size_t length) override {
        plain.append(reinterpret_cast<const char*>(data), length);
    }
    // The handler's error stays on the handler; the test reads it there.
    void RaiseError() override { ++errors_raised; }
    int errors_raised = 0;
    std::string TakeToPeer() {
        std::string taken;
        taken.swap(to_peer);
        return taken;
    }
    std::string to_peer;
    std::string plain;
};
