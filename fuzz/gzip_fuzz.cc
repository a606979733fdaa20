// Feeds arbitrary bytes to the gzip body reader. A body that inflates must
// stay within the size its trailer states and the limit, end in a NUL and
// match the trailer's CRC-32; the header it reports must lie inside the data.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/support/reached.h"
#include "sync/util/zip/gzip_body.h"

namespace {

fuzz_reach::Path g_inflated("body of some bytes inflated within its stated size, CRC-32 matching");

void CheckGzipBody(const uint8_t* data, size_t size) {
    size_t deflate_length = 0;
    uint32_t stored_size = 0;
    const uint8_t* deflate = GzipParseHeader(data, size, &deflate_length, &stored_size);
    if (deflate != nullptr) {
        if (deflate < data + 10 || deflate_length == 0 ||
            deflate + deflate_length != data + size - 8)
            __builtin_trap();
    }

    size_t length = 0;
    uint8_t* body = GzipInflate(data, size, &length);
    if (body == nullptr) return;
    if (deflate == nullptr || length > stored_size || stored_size > kGzipMaxInflatedSize ||
        body[length] != 0) {
        __builtin_trap();
    }
    const uint8_t* trailer = data + size - 8;
    const uint32_t crc = uint32_t{trailer[0]} | uint32_t{trailer[1]} << 8 |
                         uint32_t{trailer[2]} << 16 | uint32_t{trailer[3]} << 24;
    if (crc32(crc32(0, nullptr, 0), body, static_cast<uInt>(length)) != crc) __builtin_trap();
    free(body);
    if (length != 0) g_inflated.Hit();
}

}  // namespace

int GzipFuzzOne(const uint8_t* data, size_t size) {
    CheckGzipBody(data, size);
    // Random bytes rarely begin with the magic: the same bytes behind it reach
    // the header fields and the DEFLATE data.
    std::vector<uint8_t> member = {0x1F, 0x8B, 0x08};
    member.insert(member.end(), data, data + size);
    CheckGzipBody(member.data(), member.size());
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return GzipFuzzOne(data, size);
}
#endif
