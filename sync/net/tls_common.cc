/*
 * Moves bytes between OpenSSL and a handler's sink when the connection reads and writes memory
 * buffers instead of a socket. Received bytes enter through WriteToReadBio, TlsHandshakeStep or
 * ReadTlsPlain consumes them, and whatever OpenSSL wants to send collects in the write buffer
 * until FlushMemoryBio drains it. The caller must flush after each step, since nothing here sends
 * by itself.
 */
#include "sync/net/tls_common.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <climits>

#include "sync/logging/pnlog.h"
#include "sync/net/encrypt_handler.h"

void FlushMemoryBio(BIO* bio, uint8_t* scratch, size_t size, EncryptHandlerReturnPipe* sink,
                    const char* log_name, const void* owner) {
    // BIO_read takes an int length, so a larger scratch size is cut to INT_MAX.
    int chunk = static_cast<int>(size > INT_MAX ? INT_MAX : size);
    while (BIO_ctrl_pending(bio) > 0) {
        // Straight into the sink's memory when it offers room.
        uint8_t* room =
            sink != nullptr ? sink->ReserveEncrypted(static_cast<size_t>(chunk)) : nullptr;
        // The read happens even without a sink: the bytes are then dropped, which still empties
        // the buffer and lets the loop end.
        int count = BIO_read(bio, room != nullptr ? room : scratch, chunk);
        if (count > 0) {
            if (room != nullptr) {
                sink->CommitEncrypted(static_cast<size_t>(count));
            } else if (sink != nullptr) {
                sink->WriteEncrypted(scratch, static_cast<size_t>(count));
            }
            continue;
        }
        if (!BIO_should_retry(bio)) {
            LogMessage(LOG_TLS, "%s[%p]: flush shoud retry", log_name, owner);
        }
        break;
    }
}

// Code 0 gives "(0)", as does a failure that queued no error; a code OpenSSL has no text for
// likewise keeps only its number.
std::string DescribeOpenSSLError(unsigned long code) {
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    return std::string(reason != nullptr ? reason : "") + "(" +
           std::to_string(static_cast<int>(code)) + ")";
}

const char* SslErrorName(int reason) {
    switch (reason) {
        case SSL_ERROR_WANT_READ:
            return "WANT_READ";
        case SSL_ERROR_WANT_WRITE:
            return "WANT_WRITE";
        case SSL_ERROR_WANT_CONNECT:
            return "WANT_CONNECT";
        case SSL_ERROR_WANT_ACCEPT:
            return "WANT_ACCEPT";
        default:
            return "UNKNOWN";
    }
}

int WriteToReadBio(BIO* read_bio, const uint8_t* data, size_t length) {
    // A few records at a time: the buffer stays small and in cache instead
    // of growing (and being cleared on every growth) to the size of a chunk.
    constexpr size_t kFeedSize = 0x10000;
    // May take less than it was given, so the caller has to advance by the result and call again:
    // 150000 bytes go in as 65536, 65536 and 18928.
    return BIO_write(read_bio, data, static_cast<int>(length > kFeedSize ? kFeedSize : length));
}

bool ReadTlsPlain(SSL* connection, uint8_t* scratch, size_t scratch_size,
                  EncryptHandlerReturnPipe* sink, size_t* plain) {
    int chunk = static_cast<int>(scratch_size > INT_MAX ? INT_MAX : scratch_size);
    int count;
    for (;;) {
        // Straight into the sink's memory when it offers room.
        uint8_t* room =
            sink != nullptr ? sink->ReserveDecrypted(static_cast<size_t>(chunk)) : nullptr;
        // SSL_read returns at most one record's plaintext, hence the loop. The last pass reserves
        // room and then gets nothing, so a sink must accept a reservation that is never committed.
        count = SSL_read(connection, room != nullptr ? room : scratch, chunk);
        if (count <= 0) break;
        if (room != nullptr) {
            sink->CommitDecrypted(static_cast<size_t>(count));
        } else if (sink != nullptr) {
            sink->WriteDecrypted(scratch, static_cast<size_t>(count));
        }
        *plain += static_cast<size_t>(count);
    }
    // Asked right after the failing SSL_read, because the answer depends on that call's result and
    // the thread's error queue. WANT_READ is the normal end, and a peer's orderly close also
    // counts as success.
    int reason = SSL_get_error(connection, count);
    // The write buffer is flushed by the caller after every call.
    return reason != SSL_ERROR_SSL && reason != SSL_ERROR_SYSCALL;
}

int TlsHandshakeStep(SSL* connection, int role) {
    int result = 0;
    if (role == 0) {
        result = SSL_connect(connection);
    } else if (role == 1) {
        result = SSL_accept(connection);
    }
    if (result == 1) return 1;
    int reason = SSL_get_error(connection, result);
    // Waiting for more bytes is not a failure: the caller flushes and tries again once the peer
    // has answered.
    return reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE ? 0 : -1;
}

bool WriteTlsPlain(SSL* connection, const uint8_t* data, size_t length,
                   const std::function<void()>& after_piece, int* failed_result) {
    // Small pieces keep the write buffer small and in cache.
    constexpr size_t kPieceSize = 0x10000;
    size_t offset = 0;
    // 150000 bytes make three SSL_write calls, with after_piece run after each. Pieces before a
    // failing one may already have been sent, and a zero length succeeds without calling
    // after_piece.
    while (offset < length) {
        int piece = static_cast<int>(std::min<size_t>(length - offset, kPieceSize));
        int written = SSL_write(connection, data + offset, piece);
        if (written <= 0) {
            if (failed_result != nullptr) *failed_result = written;
            return false;
        }
        offset += static_cast<size_t>(written);
        after_piece();
    }
    return true;
}
