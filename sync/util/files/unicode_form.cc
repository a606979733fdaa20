/*
 * Converts UTF-8 to NFC by way of UTF-16: decode, test, compose, encode. ASCII, already composed
 * text and any failed conversion end early with the input itself, so a caller gets either the
 * whole composed text or its own bytes.
 */
#include "sync/util/files/unicode_form.h"

#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <climits>
#include <vector>

std::string ToPrecomposedUnicode(const std::string& text) {
    // Plain ASCII is its own normal form: most names end here.
    if (std::all_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return text;
    }
    // Keeps the length and the composed buffer's size, up to three times the length plus one,
    // within int32_t.
    if (text.size() > INT_MAX / 4) return text;
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
    if (U_FAILURE(status)) return text;

    const int32_t length = static_cast<int32_t>(text.size());
    std::vector<UChar> wide(static_cast<size_t>(length) + 1);
    int32_t wide_length = 0;
    u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wide_length, text.data(), length,
                  &status);
    if (U_FAILURE(status)) return text;
    if (unorm2_isNormalized(nfc, wide.data(), wide_length, &status) && U_SUCCESS(status)) {
        return text;
    }
    // A failed test does not end the work, but ICU calls return at once on a failing status, so it
    // is cleared first.
    status = U_ZERO_ERROR;
    // Composition never lengthens UTF-16 text by more than a factor of three.
    std::vector<UChar> normal(static_cast<size_t>(wide_length) * 3 + 1);
    const int32_t normal_length = unorm2_normalize(nfc, wide.data(), wide_length, normal.data(),
                                                   static_cast<int32_t>(normal.size()), &status);
    if (U_FAILURE(status)) return text;
    // One UTF-16 unit becomes at most three UTF-8 bytes; a surrogate pair becomes four for two
    // units.
    std::string out(static_cast<size_t>(normal_length) * 3 + 1, '\0');
    int32_t out_length = 0;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, normal.data(),
                normal_length, &status);
    if (U_FAILURE(status)) return text;
    out.resize(static_cast<size_t>(out_length));
    return out;
}
