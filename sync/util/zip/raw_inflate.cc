#include "sync/util/zip/raw_inflate.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

bool RawInflate(const uint8_t* input, size_t length, uint8_t* output, size_t capacity,
                size_t* produced) {
    *produced = 0;
    z_stream stream{};
    // Negative window bits: raw DEFLATE, no header or check value.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return false;
    stream.next_in = const_cast<Bytef*>(input);
    stream.next_out = output;
    size_t in_left = length;
    size_t out_left = capacity;
    int result = Z_OK;
    // zlib counts in 32 bits, so larger buffers are handed over in slices.
    while (result == Z_OK) {
        const uInt in_slice = static_cast<uInt>(std::min<size_t>(in_left, UINT_MAX));
        const uInt out_slice = static_cast<uInt>(std::min<size_t>(out_left, UINT_MAX));
        stream.avail_in = in_slice;
        stream.avail_out = out_slice;
        result = inflate(&stream, Z_NO_FLUSH);
        in_left -= in_slice - stream.avail_in;
        out_left -= out_slice - stream.avail_out;
    }
    inflateEnd(&stream);
    *produced = capacity - out_left;
    return result == Z_STREAM_END;
}
