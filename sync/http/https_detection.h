// The switch of the built-in web server's port between plain HTTP and HTTPS:
// before the first request of an accepted connection is read, its first
// bytes tell a TLS (or SSL 2.0-compatible) client hello from a plain request,
// and a TLS connection gets its encryption handler with the bytes already
// received. Deciding when to look, redirecting plain requests and reading
// requests are the HTTP server's.
//
// Threads: called on the network thread (or under the network lock) for the
// connection being examined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "sync/http/webui_config_values.h"
#include "sync/net/byte_chunk_queue.h"
#include "sync/net/https_encrypt_handler.h"

// The bytes LooksLikeTlsClientHello reads; callers wait for
// kHelloProbeBufferedBytes before asking.
constexpr size_t kHelloProbeBytes = 11;
constexpr size_t kHelloProbeBufferedBytes = 16;

// True when the kHelloProbeBytes bytes at `first_bytes` open a TLS handshake
// record holding a ClientHello, or an SSL 2.0 CLIENT-HELLO record.
bool LooksLikeTlsClientHello(const uint8_t* first_bytes);

// Makes the server-side HTTPS handler with the certificate and key that the
// server's configuration (`config`) names (or the generated certificate when none is set) and
// feeds it, in arrival order, every byte of `input`, which is left empty;
// the handshake replies leave through `connection`, decrypted bytes go up
// through it. `examined_input`, when given, is the connection's count of
// input bytes it already looked at, reset with the queue.
std::unique_ptr<HTTPSEncryptHandler> CreateHttpsEncryptHandler(const WebuiConfigValues& config,
                                                               EncryptHandlerReturnPipe* connection,
                                                               ByteChunkQueue& input,
                                                               uint64_t* examined_input);
