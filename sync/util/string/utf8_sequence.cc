/*
 * Classifies UTF-8 bytes and decodes one sequence at a time, checking the lead byte against the
 * expected length before gathering payload bits.
 */
#include "sync/util/string/utf8_sequence.h"

namespace {

// Smallest value that needs an n-byte form; anything below it is overlong.
constexpr uint32_t kMinForLength[5] = {0, 0, 0x80, 0x800, 0x10000};

}  // namespace

int Utf8SequenceLength(uint8_t lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xC0) return 0;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    if (lead < 0xF8) return 4;
    if (lead < 0xFC) return 5;
    if (lead < 0xFE) return 6;
    return 0;
}

bool IsNotUtf8Continuation(uint8_t byte) {
    return (byte & 0xC0) != 0x80;
}

bool Utf8DecodeSequence(const uint8_t* bytes, int n, uint32_t* out) {
    *out = 0;
    if (n < 1 || n > 4 || bytes == nullptr) return false;
    if (Utf8SequenceLength(bytes[0]) != n) return false;
    // The mask strips the length bits from the lead: 0x1F, 0x0F or 0x07 for two to four bytes. E2
    // 82 AC starts as 2, becomes 0x82 and ends as 0x20AC.
    uint32_t value = n == 1 ? bytes[0] : bytes[0] & (0x7Fu >> n);
    for (int i = 1; i < n; ++i) {
        if (IsNotUtf8Continuation(bytes[i])) {
            *out = value;
            return false;
        }
        value = (value << 6) | (bytes[i] & 0x3F);
    }
    *out = value;
    // C0 AF decodes to 0x2F, below the two-byte minimum 0x80, and is refused.
    if (n > 1 && value < kMinForLength[n]) return false;
    return value <= 0x10FFFF;
}

bool IsSurrogateD800(uint32_t value) {
    return value == 0xD800;
}
