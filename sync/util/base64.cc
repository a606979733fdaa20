/*
 * Turns bytes into Base64 and Base32 text and back. Both Base64 decoders run the same loop,
 * DecodeBase64, which looks characters up in a compile-time table and hands each byte to a
 * callback: one fills a fixed buffer, the other appends to a vector. The Base32 functions shift
 * bits through a small accumulator instead, with a forgiving and a strict way to read a character.
 * Nothing is kept between calls.
 */
#include "sync/util/base64.h"

#include <cstdlib>
#include <cstring>

#include "sync/logging/pnlog.h"

namespace {

constexpr char kBase64Standard[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64UrlSafe[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
const char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Negative, so none of these can be taken for a 6-bit value of 0 to 63.
constexpr int8_t kSkip = -2;
constexpr int8_t kEnd = -3;
constexpr int8_t kBad = -1;

// One table for both Base64 alphabets.
struct Base64Table {
    int8_t value[256];
    constexpr Base64Table() : value() {
        for (int8_t& v : value) v = kBad;
        // '+' and '-' both become 62, '/' and '_' both 63; letters and digits are set twice to the
        // same value.
        for (int i = 0; i < 64; ++i) {
            value[static_cast<unsigned char>(kBase64Standard[i])] = static_cast<int8_t>(i);
            value[static_cast<unsigned char>(kBase64UrlSafe[i])] = static_cast<int8_t>(i);
        }
        for (char c : {'\t', '\n', '\v', '\r', ' '}) value[static_cast<unsigned char>(c)] = kSkip;
        value[static_cast<unsigned char>('=')] = kEnd;
    }
};
constexpr Base64Table kBase64Table;

// Feeds the 6-bit values of a text to `emit` byte by byte; the count of bytes,
// or -1 for a character outside the alphabets or a lone trailing value.
template <typename Emit>
int DecodeBase64(const char* text, size_t length, Emit emit) {
    // Holds at most four values, 24 bits, and is cleared after each full group so that old bits do
    // not reach the next one.
    uint32_t group = 0;
    int values = 0;
    int produced = 0;
    for (size_t i = 0; i < length; ++i) {
        const int8_t v = kBase64Table.value[static_cast<unsigned char>(text[i])];
        if (v == kSkip) continue;
        if (v == kEnd) break;
        if (v == kBad) return -1;
        group = (group << 6) | static_cast<uint32_t>(v);
        if (++values == 4) {
            if (!emit(static_cast<uint8_t>(group >> 16)) ||
                !emit(static_cast<uint8_t>(group >> 8)) || !emit(static_cast<uint8_t>(group))) {
                return -1;
            }
            produced += 3;
            group = 0;
            values = 0;
        }
    }
    // One value has 6 bits, too few for a byte. Two carry 12 bits and give one byte, three carry
    // 18 and give two. The spare low bits are dropped whatever they hold, so "QQ" and "QR" both
    // decode to 'A'.
    if (values == 1) return -1;
    if (values == 2) {
        if (!emit(static_cast<uint8_t>(group >> 4))) return -1;
        produced += 1;
    } else if (values == 3) {
        if (!emit(static_cast<uint8_t>(group >> 10)) || !emit(static_cast<uint8_t>(group >> 2))) {
            return -1;
        }
        produced += 2;
    }
    return produced;
}

// Trims only at the very end: "QQ==" shrinks to 2 characters, while "QQ==" followed by a newline
// keeps all 5 and leaves the '=' for the decoder loop to stop at.
size_t TrimFill(const char* text, size_t length) {
    while (length > 0 && text[length - 1] == '=') --length;
    return length;
}

int StrictBase32Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    return -1;
}

// Lenient Base32 value of a typed character, -2 for characters to skip, -1 for
// characters that are not accepted.
int LenientBase32Value(char c) {
    const int value = StrictBase32Value(c);
    if (value >= 0) return value;
    switch (c) {
        case ' ':
        case '\t':
        case '\r':
        case '\n':
        case '-':
            return -2;
        case '0':
            return 'O' - 'A';
        case '1':
            return 'L' - 'A';
        case '8':
            return 'B' - 'A';
        default:
            return -1;
    }
}

}  // namespace

char* Base64Encode(const void* bytes, size_t length, size_t* out_length, bool line_breaks,
                   bool url_safe) {
    if (out_length) *out_length = 0;
    // The limit keeps length * 4 from wrapping below.
    if (!bytes || length > SIZE_MAX / 4) return nullptr;
    const char* alphabet = url_safe ? kBase64UrlSafe : kBase64Standard;
    // Four characters per three bytes, plus room for a rounded-up last group and the NUL. Breaks
    // add 2 characters per 45 bytes, which length / 22 covers: 45 bytes need 60 + 2 + 1 = 63, and
    // the capacity is 69.
    const size_t capacity = line_breaks ? length * 4 / 3 + length / 22 + 7 : length * 4 / 3 + 5;
    char* out = static_cast<char*>(malloc(capacity));
    if (!out) return nullptr;
    const auto* in = static_cast<const uint8_t*>(bytes);
    size_t pos = 0;
    auto put = [&](char c) {
        // The last slot stays reserved for the NUL.
        SOFT_ASSERT(pos + 1 < capacity);
        if (pos + 1 < capacity) out[pos++] = c;
    };
    size_t groups = 0;
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const uint32_t g = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        put(alphabet[g >> 18]);
        put(alphabet[(g >> 12) & 63]);
        put(alphabet[(g >> 6) & 63]);
        put(alphabet[g & 63]);
        if (line_breaks && ++groups % 15 == 0) {
            put('\r');
            put('\n');
        }
    }
    const size_t rest = length - i;
    if (rest > 0) {
        // A missing second byte counts as zero bits: the single byte 'A' gives "QQ==".
        const uint32_t g = (uint32_t{in[i]} << 16) | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0);
        put(alphabet[g >> 18]);
        put(alphabet[(g >> 12) & 63]);
        put(rest == 2 ? alphabet[(g >> 6) & 63] : '=');
        put('=');
        ++groups;
    }
    // Ends a line that is not full. For 45 bytes the loop has already written the break and no
    // second one follows; 46 bytes give lines of 60 and 4 characters, each with its break.
    if (line_breaks && groups % 15 != 0) {
        put('\r');
        put('\n');
    }
    out[pos] = '\0';
    if (out_length) *out_length = pos;
    return out;
}

std::string Base64EncodeToString(const ByteVector& bytes) {
    size_t length = 0;
    // Base64Encode refuses a null pointer, so a vector without storage passes a valid address with
    // length 0. On failure length stays 0 and the result is empty.
    char* text = Base64Encode(bytes.data() ? bytes.data() : reinterpret_cast<const uint8_t*>(""),
                              bytes.size(), &length);
    std::string result(text ? text : "", length);
    free(text);
    return result;
}

int Base64Decode(void* output, size_t output_size, const char* text, size_t text_length) {
    if (!text) return -1;
    const size_t length = TrimFill(text, text_length);
    // White space counts towards the size asked for: "QQ==" needs 2 * 3 / 4 = 1 byte, "Q Q" needs
    // 2 although one is written. The upper limit keeps the count within an int.
    if (length == 0 || output_size > 0x7FFFFFFF || output_size < length * 3 / 4) return -1;
    auto* out = static_cast<uint8_t*>(output);
    size_t pos = 0;
    const int n = DecodeBase64(text, length, [&](uint8_t b) {
        if (pos >= output_size) {
            SOFT_ASSERT(pos < output_size);
            return false;
        }
        out[pos++] = b;
        return true;
    });
    return n;
}

ByteVector Base64DecodeToByteVector(const std::string& text) {
    // A text is never shorter than the bytes it holds, so this is enough; the vector is cut to the
    // real count afterwards.
    ByteVector bytes(text.size());
    const int n = Base64Decode(bytes.data(), bytes.size(), text.data(), text.size());
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return bytes;
}

int Base64DecodeString(const std::string& text, ByteVector& out) {
    const size_t length = TrimFill(text.data(), text.size());
    if (length == 0) return -1;
    return DecodeBase64(text.data(), length, [&](uint8_t b) {
        out.push_back(b);
        return true;
    });
}

std::string Base32Encode(const ByteVector& bytes) {
    std::string text;
    text.reserve((bytes.size() * 8 + 4) / 5);
    uint32_t bits = 0;
    int held = 0;
    for (uint8_t b : bytes) {
        bits = (bits << 8) | b;
        held += 8;
        while (held >= 5) {
            held -= 5;
            text.push_back(kBase32[(bits >> held) & 31]);
        }
    }
    // The last 1 to 4 bits are filled up with zeros on the right. The byte 0xFF gives 31, then 7
    // << 2 = 28, which is the text "74".
    if (held > 0) text.push_back(kBase32[(bits << (5 - held)) & 31]);
    return text;
}

// '=' is not accepted, so a text with fill characters gives an empty result. Fewer than 8 bits
// left at the end are dropped.
ByteVector Base32Decode(const std::string& text) {
    ByteVector bytes;
    bytes.reserve(text.size() * 5 / 8);
    uint32_t bits = 0;
    int held = 0;
    for (char c : text) {
        const int v = LenientBase32Value(c);
        if (v == -2) continue;
        if (v < 0) return ByteVector();
        bits = (bits << 5) | static_cast<uint32_t>(v);
        held += 5;
        if (held >= 8) {
            held -= 8;
            bytes.push_back(static_cast<uint8_t>(bits >> held));
        }
    }
    return bytes;
}

bool Base32DecodeBlock(void* output, size_t output_size, const char* text, size_t text_length) {
    // Eight characters carry 40 bits, exactly 5 bytes, so a multiple of 8 leaves no bits over.
    if (text_length % 8 != 0 || output_size == SIZE_MAX || output_size < text_length * 5 / 8) {
        SOFT_ASSERT(text_length % 8 == 0);
        SOFT_ASSERT(output_size != SIZE_MAX);
        SOFT_ASSERT(output_size >= text_length * 5 / 8);
        return false;
    }
    // Checked first, so a bad character leaves the output untouched. Long texts
    // are decoded as they are read, with no scratch buffer to outgrow.
    size_t end = 0;
    while (end < text_length && text[end] != '\0' && text[end] != '=') {
        if (StrictBase32Value(text[end]) < 0) return false;
        ++end;
    }
    auto* out = static_cast<uint8_t*>(output);
    const size_t total = text_length * 5 / 8;
    uint32_t bits = 0;
    int held = 0;
    size_t written = 0;
    for (size_t i = 0; i < text_length && written < total; ++i) {
        // Places from `end` on supply zero bits, so the output is filled to its full length:
        // "AE======" gives the bytes 1, 0, 0, 0, 0.
        const int v = i < end ? StrictBase32Value(text[i]) : 0;
        bits = (bits << 5) | static_cast<uint32_t>(v);
        held += 5;
        if (held >= 8) {
            held -= 8;
            out[written++] = static_cast<uint8_t>(bits >> held);
        }
    }
    return true;
}
