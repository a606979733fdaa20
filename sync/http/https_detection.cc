/*
 * Tells from a connection's first bytes whether the client speaks TLS, and sets up the encryption
 * handler for one that does. The probe only looks at the bytes. The factory then drains the input
 * queue and runs its contents through the handler's first Decrypt, with the connection as the
 * return path.
 */
#include "sync/http/https_detection.h"

#include <cstring>
#include <vector>

#include "sync/http/webui_config_values.h"
#include "sync/logging/pnlog.h"

namespace {

constexpr uint8_t kHandshakeRecord = 22;
constexpr uint8_t kClientHello = 1;
constexpr int kMaxRecordLength = 0x4000;
constexpr size_t kInitialCollectSize = 16384;

int BigEndian16(const uint8_t* bytes) {
    return bytes[0] << 8 | bytes[1];
}

// Reads 8 bytes. Hex 16 03 01 02 00 01 00 01 passes: the record length is 512, and 1 is at most
// 509. A record length below 3 makes the right side negative and fails.
bool LooksLikeTlsRecord(const uint8_t* bytes) {
    const int record_length = BigEndian16(bytes + 3);
    return bytes[1] == 3 && bytes[2] <= 4 && record_length <= kMaxRecordLength &&
           bytes[5] == kClientHello && BigEndian16(bytes + 6) <= record_length - 3;
}

// Reads 11 bytes. The 9 covers the type, the version and three length fields: hex 80 2E means 46,
// which fits parts of 21, 0 and 16.
bool LooksLikeSsl2Hello(const uint8_t* bytes) {
    const int record_length = (bytes[0] & 0x7F) << 8 | bytes[1];
    return record_length <= kMaxRecordLength && bytes[2] == kClientHello &&
           BigEndian16(bytes + 3) == 0x0002 &&
           record_length ==
               9 + BigEndian16(bytes + 5) + BigEndian16(bytes + 7) + BigEndian16(bytes + 9);
}

// Moves every queued byte, in order, into `collected` and empties the queue.
void TakeAllInput(ByteChunkQueue& input, std::vector<uint8_t>* collected) {
    collected->reserve(kInitialCollectSize);
    const uint64_t claimed = input.total;
    while (input.head != nullptr) {
        const ByteChunk* chunk = input.head;
        const auto* first = reinterpret_cast<const uint8_t*>(chunk->data + chunk->start);
        collected->insert(collected->end(), first, first + chunk->Size());
        // Popped only after the copy, since first points into the chunk.
        pop_front(input);
    }
    // The total always matches the chunks; one that claimed bytes no chunk
    // held ends the move with what the chunks had.
    SOFT_ASSERT(claimed == collected->size());
    input.total = 0;
}

}  // namespace

// A plain request fails both tests: "G" is 0x47, which is not 22 and has its top bit clear.
bool LooksLikeTlsClientHello(const uint8_t* first_bytes) {
    if (first_bytes[0] == kHandshakeRecord) return LooksLikeTlsRecord(first_bytes);
    if ((first_bytes[0] & 0x80) != 0) return LooksLikeSsl2Hello(first_bytes);
    return false;
}

std::unique_ptr<HTTPSEncryptHandler> CreateHttpsEncryptHandler(const WebuiConfigValues& config,
                                                               EncryptHandlerReturnPipe* connection,
                                                               ByteChunkQueue& input,
                                                               uint64_t* examined_input) {
    auto handler =
        std::make_unique<HTTPSEncryptHandler>(config.certificate_path, config.private_key_path);
    std::vector<uint8_t> collected;
    // The queue must be empty before Decrypt, which can add plain text to it; encrypted bytes left
    // there would be read as a request.
    TakeAllInput(input, &collected);
    if (examined_input != nullptr) *examined_input = 0;
    size_t length = collected.size();
    // A failure is the handler's to log and raise; the connection reads its
    // error and closes.
    handler->Decrypt(collected.data(), &length, connection);
    return handler;
}
