/*
 * Composes text to NFC directly in UTF-8. The text is validated first, so ill-formed bytes return
 * unchanged before the normalizer sees them.
 */
#include "sync/util/files/unicode_forms.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace {

bool IsValidUtf8(const std::string& text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT moves i past the sequence it read and gives a negative c for an ill-formed one.
        if (c < 0) return false;
    }
    return true;
}

}  // namespace

std::string ToPrecomposedForm(const std::string& text) {
    // The size test must precede IsValidUtf8, which casts the size to int32_t.
    if (text.empty() || text.size() > INT32_MAX || !IsValidUtf8(text)) return text;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || nfc == nullptr) return text;
    const icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
    if (nfc->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return text;
    status = U_ZERO_ERROR;
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
    nfc->normalizeUTF8(0, piece, sink, nullptr, status);
    // On failure, anything already written to out is dropped.
    return U_SUCCESS(status) ? out : text;
}
