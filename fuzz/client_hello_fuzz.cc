// Feeds arbitrary first bytes of a web server connection to the test that
// tells a TLS client hello from a plain request, and the bytes of every
// connection it takes for TLS to the hand-over to the HTTPS handler. The input
// is the bytes as they arrived; the probe reads its first 11 (zeros stand in
// for missing ones) from a block of exactly that size.
//
// A positive answer has the shape of a TLS handshake record or an SSL 2.0
// CLIENT-HELLO; text that starts like a request line is never taken for TLS;
// the hand-over leaves the connection's input empty whatever the handler
// makes of the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz/support/reached.h"
#include "sync/http/https_detection.h"

namespace {

fuzz_reach::Path g_hello_taken("taken for a client hello, handed to the handler");
fuzz_reach::Path g_plain_kept("kept as a plain connection");

class DiscardingPipe : public EncryptHandlerReturnPipe {
public:
    void WriteEncrypted(const uint8_t*, size_t) override {}
    void WriteDecrypted(const uint8_t*, size_t) override {}
    void RaiseError() override {}
};

bool ShapedLikeAHello(const uint8_t* bytes) {
    if (bytes[0] == 22) return bytes[1] == 3 && bytes[2] <= 4 && bytes[5] == 1;
    return (bytes[0] & 0x80) != 0 && bytes[2] == 1 && bytes[3] == 0 && bytes[4] == 2;
}

// Queues the bytes as up to three malloc'ed chunks, split where the input's
// last byte says.
void QueueInChunks(const uint8_t* data, size_t size, ByteChunkQueue* queue) {
    const size_t cut = size == 0 ? 0 : data[size - 1] % (size + 1);
    const size_t pieces[][2] = {{0, cut / 2}, {cut / 2, cut}, {cut, size}};
    for (const auto& piece : pieces) {
        const size_t length = piece[1] - piece[0];
        void* buffer = std::malloc(length + 1);
        if (buffer == nullptr) __builtin_trap();
        std::memcpy(buffer, data + piece[0], length);
        append_buffer(*queue, buffer, length);
    }
}

}  // namespace

int ClientHelloFuzzOne(const uint8_t* data, size_t size) {
    std::unique_ptr<uint8_t[]> probe(new uint8_t[kHelloProbeBytes]());
    std::memcpy(probe.get(), data, size < kHelloProbeBytes ? size : kHelloProbeBytes);
    const bool hello = LooksLikeTlsClientHello(probe.get());
    if (hello != LooksLikeTlsClientHello(probe.get())) __builtin_trap();
    if (hello && !ShapedLikeAHello(probe.get())) __builtin_trap();
    if (hello && probe[0] >= 'A' && probe[0] <= 'Z') __builtin_trap();
    if (!hello) {
        g_plain_kept.Hit();
        return 0;
    }
    ByteChunkQueue input;
    QueueInChunks(data, size, &input);
    uint64_t examined = kHelloProbeBytes;
    DiscardingPipe pipe;
    auto handler = CreateHttpsEncryptHandler(WebuiConfigValues(), &pipe, input, &examined);
    if (!handler || input.head != nullptr || input.total != 0 || examined != 0) __builtin_trap();
    g_hello_taken.Hit();
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return ClientHelloFuzzOne(data, size);
}
#endif
