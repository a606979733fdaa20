// The TLS end of the built-in web server's HTTPS connections.
//
// The server makes one handler per connection whose first bytes are a TLS
// ClientHello, passes every received chunk through Decrypt and every response
// through Encrypt. The handler runs an OpenSSL server session over two memory
// BIOs: received bytes go into the read BIO, TLS output leaves the write BIO
// through the connection's EncryptHandlerReturnPipe.
//
// The certificate is the pair of configured PEM files when both are set, or
// else a self-signed certificate generated on first need and kept as a 0600
// file in the storage folder, so that the next start presents the same one.
//
// A handler is driven by one thread at a time (the thread that services its
// connection). The process-wide TLS context and generated certificate are
// shared by all handlers under an internal lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sync/net/encrypt_handler.h"

typedef struct ssl_st SSL;
typedef struct bio_st BIO;
typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

class HTTPSEncryptHandler : public EncryptHandler {
public:
    // Either path may be empty; with both empty the generated certificate is
    // used.
    HTTPSEncryptHandler(const std::string& certificate_path, const std::string& private_key_path);
    ~HTTPSEncryptHandler() override;

    const char* GetProtocolName() const override { return "HTTPS"; }
    bool Encrypt(const uint8_t* data, size_t length, EncryptHandlerReturnPipe* receiver) override;
    bool Decrypt(const uint8_t* data, size_t* length, EncryptHandlerReturnPipe* receiver) override;
    bool Handshake(EncryptHandlerReturnPipe* receiver) override;

    // Where the generated certificate and its key are kept between runs
    // (PEM, mode 0600). Empty: "https_cert.pem" in the storage folder.
    static void SetGeneratedCertificateFile(const std::string& path);
    static std::string GetGeneratedCertificateFile();
    // Drops the in-memory copy of the generated certificate, so the next
    // handler that needs it reads the file again (or makes a new one).
    static void ForgetGeneratedCertificate();

protected:
    // For a handler that stands for a failed session set-up (no TLS context
    // or no memory): `start_session` false leaves it without a session.
    HTTPSEncryptHandler(const std::string& certificate_path, const std::string& private_key_path,
                        bool start_session);

private:
    void InitSession();
    bool LoadCertificate();
    bool UseBuiltInCertificate();
    bool FlushOutput(EncryptHandlerReturnPipe* receiver);
    bool ReadPlain(EncryptHandlerReturnPipe* receiver, size_t* delivered);
    // Logs why the session died and raises the matching error.
    void AbortSession();

    SSL* session_ = nullptr;
    BIO* read_bio_ = nullptr;
    BIO* write_bio_ = nullptr;
    std::string certificate_path_;
    std::string private_key_path_;
};

// Makes a self-signed server certificate: version 3, RSA key of `key_bits`,
// SHA-256 signature, the given positive serial, valid from 5 days ago for
// `days` days, subjectAltName localhost and 127.0.0.1. On success the caller
// owns both out values.
bool GenerateSelfSignedCertificate(X509** out_certificate, EVP_PKEY** out_key, int key_bits,
                                   int64_t serial, int days);
