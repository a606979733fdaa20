// Small OpenSSL helpers shared by the TLS handlers that run over memory
// buffers: draining the write buffer into a handler's sink, and error texts
// for the logs. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class EncryptHandlerReturnPipe;
typedef struct bio_st BIO;

// Passes everything pending in `bio` to the sink's WriteEncrypted, through
// `scratch` (of `size` bytes). `log_name` and `owner` name the handler in the
// log line of a buffer that neither gives bytes nor asks to be retried.
void FlushMemoryBio(BIO* bio, uint8_t* scratch, size_t size, EncryptHandlerReturnPipe* sink,
                    const char* log_name, const void* owner);

// "<reason>(<code>)" of one OpenSSL error code.
std::string DescribeOpenSSLError(unsigned long code);

// The log name of an SSL_get_error result.
const char* SslErrorName(int reason);

struct ssl_st;

// What feeding received bytes to a memory-buffer TLS connection gave.
struct TlsReceiveResult {
    size_t plain = 0;             // plaintext bytes handed to the sink
    bool buffer_refused = false;  // the read buffer took no bytes
    int buffer_result = 0;        // BIO_write's answer when it refused
    bool read_failed = false;     // reading plaintext hit a fatal TLS error
};

// Writes `data` into `read_bio`; after each write, when `handshake` answers
// true, reads all plaintext into the sink's WriteDecrypted. Stops early once
// `failed` answers true or reading failed.
template <typename HandshakeStep, typename Failed>
TlsReceiveResult ReceiveTlsBytes(ssl_st* connection, BIO* read_bio, const uint8_t* data,
                                 size_t length, uint8_t* scratch, size_t scratch_size,
                                 EncryptHandlerReturnPipe* sink, HandshakeStep handshake,
                                 Failed failed);

// One step of a handshake in `role` (0 connect, 1 accept, others nothing):
// 1 done, 0 waiting for bytes, -1 failed.
int TlsHandshakeStep(ssl_st* connection, int role);

// Out-of-line part of ReceiveTlsBytes: writes what it can of the bytes
// (at most INT_MAX), answering BIO_write's result.
int WriteToReadBio(BIO* read_bio, const uint8_t* data, size_t length);
// Reads plaintext until none is left; adds it to `plain`; false on a fatal
// TLS error.
bool ReadTlsPlain(ssl_st* connection, uint8_t* scratch, size_t scratch_size,
                  EncryptHandlerReturnPipe* sink, size_t* plain);

template <typename HandshakeStep, typename Failed>
TlsReceiveResult ReceiveTlsBytes(ssl_st* connection, BIO* read_bio, const uint8_t* data,
                                 size_t length, uint8_t* scratch, size_t scratch_size,
                                 EncryptHandlerReturnPipe* sink, HandshakeStep handshake,
                                 Failed failed) {
    TlsReceiveResult result;
    size_t offset = 0;
    while (offset < length && !failed()) {
        int written = WriteToReadBio(read_bio, data + offset, length - offset);
        if (written <= 0) {
            result.buffer_refused = true;
            result.buffer_result = written;
            break;
        }
        offset += static_cast<size_t>(written);
        if (!handshake()) continue;
        if (!ReadTlsPlain(connection, scratch, scratch_size, sink, &result.plain)) {
            result.read_failed = true;
            break;
        }
    }
    return result;
}

// Hands all of `data` to SSL_write; false at the first refusal, whose
// SSL_write result lands in `failed_result` when given.
bool WriteTlsPlain(ssl_st* connection, const uint8_t* data, size_t length,
                   int* failed_result = nullptr);
